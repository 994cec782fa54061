// The monitor's view over any characters a hub could relay, in any order, with
// collisions, idle ticks and the totals at the end, in a framing the target picks;
// every character taken comes out in exactly one frame.
#ifndef RS485_FUZZ_MONITOR_VIEW_FUZZ_H
#define RS485_FUZZ_MONITOR_VIEW_FUZZ_H

#include <cstdlib>
#include <string>
#include <vector>

#include "observe/monitor.h"
#include "fuzz_input.h"

namespace rs485::fuzz {

inline void monitor_view(Input& in, bus::Framing framing) {
  using namespace rs485::bus;
  std::uint8_t style_bits = in.take<std::uint8_t>();
  MonitorStyle style{(style_bits & 1) != 0, framing, false, false};
  style.json = (style_bits & 2) != 0;
  style.reply_timeout = (style_bits >> 2) * MILLISECOND;
  MonitorView view(style, in.take<std::int32_t>());
  std::uint64_t taken = 0, framed = 0;
  view.on_frame([&](const BusFrame& f) { framed += f.bytes.size(); });
  std::vector<std::string> out;
  Nanos now = 0;
  while (!in.empty()) {
    std::uint8_t op = in.take<std::uint8_t>();
    if (op < 200) {
      CharRecord r;
      r.start = in.take<std::uint64_t>();
      r.divisor = in.take<std::uint32_t>();
      r.id = in.take<std::uint16_t>();
      r.sender_pid = in.take<std::uint8_t>();
      r.byte = in.take<std::uint8_t>();
      r.lcr = in.take<std::uint8_t>();
      r.com = in.take<std::uint8_t>();
      r.flags = in.take<std::uint8_t>();
      r.peer.addr = in.take<std::uint8_t>();
      r.peer.port = in.take<std::uint8_t>();
      view.add(r, out);
      taken++;
    } else if (op < 220) {
      view.garble(in.take<std::uint16_t>());
    } else {
      now = saturating_add(now, in.take<std::uint64_t>());
      view.next_tick();
      view.tick(now, out);
    }
    if (out.size() > 64) out.clear();
  }
  view.finish(out);
  out.push_back(view.statistics(in.take<std::uint64_t>()));
  for (std::string& line : view.slave_statistics()) out.push_back(std::move(line));
  if (framed != taken) std::abort();  // a character lost or framed twice
}

}  // namespace rs485::fuzz

#endif
