// What `rs485bus monitor` shows: the characters on the bus grouped into lines,
// one output line each, with who sent them, when, at what framing, whether they
// collided and what faults the hub injected in them; and totals at the end.
#ifndef RS485_BUS_MONITOR_H
#define RS485_BUS_MONITOR_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bus/protocol.h"

namespace rs485::bus {

// A line ends at CR; otherwise after this many character times of silence, or
// when another sender (or another framing) takes over.
constexpr int IDLE_GAP_CHARS = 3;
// How long past an idle gap the monitor waits before flushing a line, since the
// hub hands a monitor its characters in batches.
constexpr Nanos MONITOR_SLACK = 60'000'000;

std::string frame_text(const Frame& f);  // "9600 8N1"
std::string escape_text(const std::vector<std::uint8_t>& bytes);  // CR as \r, others as \xNN

class MonitorView {
 public:
  // wall_offset turns a monotonic stamp into wall-clock time (CLOCK_REALTIME - CLOCK_MONOTONIC).
  MonitorView(bool hex, std::int64_t wall_offset) : hex_(hex), wall_offset_(wall_offset) {}

  // Takes a character; lines it completes go to `out`.
  void add(const CharRecord& rec, std::vector<std::string>& out);
  // Names the sender pid/com from now on (a pty station's link).
  void name(std::uint32_t pid, std::uint8_t com, std::string link) { names_[{pid, com}] = std::move(link); }
  // A character already taken turned out to have collided.
  void garble(std::uint32_t id);
  // Flushes the line in progress once the bus has been idle long enough by `now`.
  void tick(Nanos now, std::vector<std::string>& out);
  // When tick() next has something to do.
  std::optional<Nanos> next_tick() const;
  void finish(std::vector<std::string>& out);
  // Totals over `elapsed` of watching.
  std::string statistics(Nanos elapsed) const;

 private:
  struct Line {
    std::uint32_t pid = 0;
    std::uint8_t com = 0;
    Peer peer;
    Frame frame;
    Nanos start = 0;
    Nanos end = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> ids;
    bool collided = false;
    bool injected = false;  // from the fault pseudo-station
    bool held_low = false;
    std::uint64_t flipped = 0;
    std::uint64_t dropped = 0;
  };
  void emit(std::vector<std::string>& out);
  std::string format(const Line& l);
  std::string marks(const Line& l) const;

  bool hex_;
  std::int64_t wall_offset_;
  std::optional<Line> line_;
  std::optional<Nanos> last_line_start_;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint64_t> bytes_by_frame_;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::string> names_;
  std::uint64_t lines_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t collisions_ = 0;
  std::uint64_t flipped_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t injected_ = 0;
  Nanos busy_ = 0;
  Nanos busy_until_ = 0;
};

}  // namespace rs485::bus

#endif
