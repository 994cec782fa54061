// The RFC 2217 listener's settings over any sequence of requests a client can make:
// what holds is always a frame a 16550 makes, answered as it holds, and it crosses
// to the hub in a frame packet unchanged.
#include <cstdlib>

#include "backends/rfc2217_settings.h"
#include "wire/stream_door.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rs485::fuzz::Input in(data, size);
  rs485::ComPortSettings settings;
  constexpr auto KINDS = static_cast<std::uint8_t>(rs485::ComSetting::rts) + 1;
  while (!in.empty()) {
    auto kind = static_cast<rs485::ComSetting>(in.take<std::uint8_t>() % KINDS);
    auto value = in.take<std::uint32_t>();
    unsigned answer = settings.ask(kind, value);
    if (settings.ask(kind, 0) != answer) std::abort();  // asking what it is changes nothing
    rs485::Frame f = settings.frame();
    if (f.divisor == 0 || f.divisor > 0xFFFF || (f.lcr & ~0x3Fu) != 0) std::abort();
    std::string packet = rs485::bus::stream_frame_packet(f);
    auto payload = reinterpret_cast<const std::uint8_t*>(packet.data()) + 1;
    auto back = rs485::bus::stream_frame_of({payload, packet.size() - 1});
    if (!back || *back != f) std::abort();
  }
  return 0;
}
