// A link argument as a user could type it: either a link whose path is the text or
// the text before its last colon, with a frame of format bits alone, or a reason.
#include <cstdlib>
#include <string_view>

#include "endpoints/pty_link.h"
#include "common/uart_regs.h"

using namespace rs485::bus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = parse_pty_link(text);
  if (!spec) {
    if (spec.error().empty()) std::abort();
    return 0;
  }
  const std::string& path = spec->path;
  if (path.empty() || !text.starts_with(path)) std::abort();
  if (path.size() < text.size() && (text[path.size()] != ':' || text.find(':', path.size() + 1) != text.npos)) {
    std::abort();
  }
  if (path.size() == text.size() && spec->lcr != UART_LCR_WLEN8) std::abort();
  if ((spec->lcr & ~0x3F) != 0) std::abort();
  return 0;
}
