// The monitor's view framing Modbus RTU: silences of 3.5 characters or 1.75 ms,
// each frame summed up and its CRC checked.
#include "monitor_view_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rs485::fuzz::Input in(data, size);
  rs485::fuzz::monitor_view(in, rs485::bus::Framing{rs485::bus::FrameMode::modbus});
  return 0;
}
