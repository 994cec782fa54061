// The monitor's view framing by silence, at a gap the input spells as --frame
// would take it ("gap=N", any text after "gap="; refused, the default 3.5).
#include "monitor_view_fuzz.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t MAX_GAP_TEXT = 15;
  rs485::fuzz::Input in(data, size);
  std::string text = "gap=";
  text += in.text(in.take<std::uint8_t>() % (MAX_GAP_TEXT + 1));
  auto framing = rs485::bus::parse_framing(text).value_or(rs485::bus::Framing{rs485::bus::FrameMode::gap});
  rs485::fuzz::monitor_view(in, framing);
  return 0;
}
