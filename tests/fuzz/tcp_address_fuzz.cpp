// `--tcp` and `--rfc2217` addresses as a user may write them: one that is taken
// reads back as itself from the way it is shown.
#include <cstdlib>
#include <string_view>

#include "wire/tcp_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto peer = rs485::bus::parse_tcp_address(text);
  if (peer && rs485::bus::parse_tcp_address(peer->text()) != peer) std::abort();
  return 0;
}
