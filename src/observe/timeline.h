// `rs485bus timeline`: a monitor's log or capture read back as frames on a time
// line, laid out as lanes of bars, and drawn as a plain SVG picture of the bus.
#ifndef RS485_OBSERVE_TIMELINE_H
#define RS485_OBSERVE_TIMELINE_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/frame.h"
#include "common/result.h"
#include "observe/modbus_stats.h"

namespace rs485::bus {

// The last instant a timeline counts to, in ns from 1970 (or from a log's first
// midnight): 1 January 2500, well inside a Nanos, so no sum of two times wraps.
constexpr Nanos TIMELINE_LATEST = 16'725'225'600 * SECOND;

// What a frame met, as bits; the picture draws each in a style of its own.
using FrameMarks = std::uint8_t;
constexpr FrameMarks MARK_COLLISION = 1 << 0;  // bit 0, so a frame's `collided` converts to it
constexpr FrameMarks MARK_BAD_CRC = 1 << 1;
constexpr FrameMarks MARK_FAULT = 1 << 2;  // injected by the hub, or the line held low
constexpr FrameMarks MARK_NO_REPLY = 1 << 3;  // a Modbus request given up

// One frame as a file tells it; the views last for the call it is handed to.
struct TimelineFrame {
  std::string_view sender;
  Nanos start = 0;  // first start bit, from some origin of the file's own
  Nanos end = 0;    // last stop bit: start <= end <= TIMELINE_LATEST
  FrameMarks marks = 0;
  std::string_view text;  // what it carried, for the picture's labels
  std::optional<std::pair<std::uint8_t, Nanos>> reply = std::nullopt;  // a Modbus reply: its slave and reply time
};

using FrameSink = std::function<void(const TimelineFrame&)>;
// Hands a file's frames to a sink in file order, the same each time it is called.
using FrameSource = std::function<Result<Done>(const FrameSink&)>;

// What the picture draws: the frames of a sender that fall in one column of the
// picture (or overlap, or are pieces of one collision) are one bar.
struct TimelineBar {
  std::size_t lane = 0;
  Nanos start = 0;
  Nanos end = 0;
  FrameMarks marks = 0;  // of any of its frames
  std::uint64_t frames = 0;
  std::string text;  // the frames' texts one after the other, cut at a label's worth
};

struct Timeline {
  std::string title;  // where it came from and when it began
  std::vector<std::string> lanes;  // senders in order of appearance
  std::vector<TimelineBar> bars;   // by start
  std::uint64_t frames = 0;
  Nanos first = 0;  // the first start bit (or the window's start)
  Nanos last = 0;   // the last stop bit (or the window's end)
  Nanos origin = 0;  // the file's first start bit, which a window counts from
  bool windowed = false;
  std::map<std::uint8_t, ReplyTimes> reply_times;  // by slave, from a Modbus log
};

// A time --from and --to give: seconds from the file's first start bit ("12.5"),
// or a clock time of day as the monitor prints it ("10:31:07.250").
struct TimelineTime {
  bool clock = false;
  Nanos at = 0;  // from the first start bit, or from midnight
};
std::optional<TimelineTime> parse_timeline_time(std::string_view s);

// The part of the file to draw; none: all of it.
struct TimelineWindow {
  std::optional<TimelineTime> from, to;
  // A capture's stamps are UTC, a log's the local clock's that clock times are in.
  bool utc = false;
};

// Lays a file's frames out in two passes (the extent first), in memory bounded by
// what is drawn: at most TIMELINE_LANES lanes of TIMELINE_COLUMNS bars.
constexpr std::size_t TIMELINE_LANES = 1024;  // further senders share one more lane
constexpr std::size_t TIMELINE_COLUMNS = 800;  // the picture's width for bars, in px
constexpr std::size_t TIMELINE_TEXT = 160;     // characters of a bar's text, and of a lane's name
Result<Timeline> lay_out(const FrameSource& frames, const TimelineWindow& window = {});  // with no title

// The frames of a `rs485bus monitor --log` file. Each line gives its first start
// bit, sender, framing and bytes; its end is its bytes at its rate, back to back,
// as the frames the monitor cuts mostly are.
Result<Timeline> read_monitor_log(std::string_view text, const TimelineWindow& window = {});
// A capture's frames, at a rate and framing it does not record itself.
Result<Timeline> capture_timeline(std::span<const std::uint8_t> file, const Frame& frame,
                                  const TimelineWindow& window = {});

// The name of a sender's lane: as the monitor names it, without its pid and port
// ("remote 3 pid 812 COM1": "remote 3", "pid 812 bridge": "bridge"); the sender
// itself when nothing names it ("pid 812 COM1", "pty /tmp/link").
std::string_view lane_name(std::string_view sender);

// With `stats`, a histogram of each slave's reply times below the lanes.
std::string timeline_svg(const Timeline& timeline, bool stats = false);

}  // namespace rs485::bus

#endif
