// `rs485bus timeline`: a monitor's log or capture read back as frames on a time
// line, and drawn as a plain SVG picture of the bus.
#ifndef RS485_BUS_TIMELINE_H
#define RS485_BUS_TIMELINE_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/pcap.h"
#include "common/frame.h"
#include "common/result.h"

namespace rs485::bus {

struct TimelineFrame {
  std::string sender;
  Nanos start = 0;  // first start bit, from some origin of the file's own
  Nanos end = 0;    // last stop bit
  bool collided = false;
  std::string text;  // what it carried, for the picture's labels
};

struct Timeline {
  std::string title;  // where it came from and when it began
  std::vector<TimelineFrame> frames;
};

// The frames of a `rs485bus monitor --log` file. Each line gives its first start
// bit, sender, framing and bytes; its end is its bytes at its rate, back to back,
// as the frames the monitor cuts mostly are.
Result<Timeline> read_monitor_log(std::string_view text);
// A capture's frames, at a rate and framing it does not record itself.
Timeline capture_timeline(std::span<const PcapRecord> records, const Frame& frame);

std::string timeline_svg(const Timeline& timeline);

}  // namespace rs485::bus

#endif
