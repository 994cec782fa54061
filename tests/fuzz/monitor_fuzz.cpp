// The monitor's view in its default framing, lines.
#include "monitor_view_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rs485::fuzz::Input in(data, size);
  rs485::fuzz::monitor_view(in, rs485::bus::Framing{});
  return 0;
}
