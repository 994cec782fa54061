// `--tcp-format` as a user may write it: one that is taken sets only the LCR's
// format bits, and reads back as itself from the way the monitor shows it.
#include <cstdlib>
#include <string_view>

#include "observe/monitor.h"
#include "wire/tcp_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lcr = rs485::bus::parse_format(text);
  if (!lcr) return 0;
  if ((*lcr & ~0x3Fu) != 0) std::abort();
  std::string shown = rs485::bus::frame_text(rs485::Frame{12, *lcr});  // "9600 8N1"
  auto back = rs485::bus::parse_format(std::string_view(shown).substr(shown.find(' ') + 1));
  if (back != lcr) std::abort();
  return 0;
}
