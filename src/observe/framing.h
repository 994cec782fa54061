// How the monitor groups the characters on the bus into frames: at CR (text
// protocols such as rs485test's), at a silence of some character times (binary
// protocols), or as Modbus RTU does. Records in, frames out; nothing here reads a
// clock, so every rule can be fed from a table.
#ifndef RS485_OBSERVE_FRAMING_H
#define RS485_OBSERVE_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/collision.h"
#include "wire/protocol.h"

namespace rs485::bus {

// In line mode a line also ends after this many character times of silence.
constexpr int IDLE_GAP_CHARS = 3;
// How long past an idle gap the monitor waits before flushing a frame: the hub
// hands a monitor its characters in batches, and a station the machine did not
// schedule for a while sends the rest of its line late, stamped when it went out.
constexpr Nanos MONITOR_SLACK = 250'000'000;
// How long after its last stop bit a character is held before it is framed: by
// then every character that starts before it, and every collision notice for it,
// has come, though the hub relays in order of arrival, not of start.
constexpr Nanos MONITOR_HOLD = COLLISION_WINDOW + MONITOR_SLACK;

enum class FrameMode { line, gap, modbus };

struct Framing {
  FrameMode mode = FrameMode::line;
  double gap_chars = 3.5;  // gap mode: the silence that ends a frame
  // The silence that ends a frame sent at `f`.
  Nanos gap(const Frame& f) const;
};

// Modbus RTU's silences at `f`: the longest inside a frame (1.5 characters) and
// the shortest between frames (3.5), fixed at 0.75 ms and 1.75 ms above 19200 bit/s.
Nanos modbus_t15(const Frame& f);
Nanos modbus_t35(const Frame& f);

// "line", "gap", "gap=N" (N > 0, a float) or "modbus"; nothing when it is none of them.
std::optional<Framing> parse_framing(std::string_view text);
// The other way: "line", "gap=3.5", "modbus".
std::string framing_text(const Framing& framing);

// Characters one sender put on the line in one go.
struct BusFrame {
  std::uint32_t pid = 0;
  std::uint8_t com = 0;
  Peer peer;
  Frame frame;
  Nanos start = 0;  // first start bit
  Nanos end = 0;    // last stop bit
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> ids;
  Nanos longest_pause = 0;  // the longest silence between two of its characters
  bool collided = false;
  bool injected = false;  // from the fault pseudo-station
  bool held_low = false;
  std::uint64_t flipped = 0;
  std::uint64_t dropped = 0;

  bool same_sender(const BusFrame& o) const {
    return pid == o.pid && com == o.com && peer == o.peer && injected == o.injected;
  }
  bool same_sender(const CharRecord& r) const {
    return pid == r.sender_pid && com == r.com && peer == r.peer && injected == ((r.flags & CHAR_INJECTED) != 0);
  }
};

// Frames each sender's characters on its own, so two that collide are one frame
// each, and hands the frames out in order of their first start bit.
class Framer {
 public:
  // A frame longer than this is cut: nothing waits behind one sender for ever.
  static constexpr std::size_t MAX_FRAME_BYTES = 4096;
  // More characters than this held (a hub relaying far faster than any line) are
  // framed at once, the oldest first.
  static constexpr std::size_t MAX_HELD = 8192;
  // Frames ended, waiting for an earlier one still open; past this, that one is cut.
  static constexpr std::size_t MAX_WAITING = 1024;
  // Senders with a frame open at once; past this, the one quiet longest ends.
  static constexpr std::size_t MAX_OPEN = 64;

  explicit Framer(Framing framing) : framing_(framing) {}

  // Takes a character: held until tick() is MONITOR_HOLD past its last stop bit,
  // then framed; frames it completes go to `out`, in order of start.
  void add(const CharRecord& rec, std::vector<BusFrame>& out);
  // A character already taken collided; true when it is not handed out yet.
  bool garble(std::uint32_t id);
  // Frames the characters held long enough by `now` and ends frames quiet by then.
  void tick(Nanos now, std::vector<BusFrame>& out);
  // When tick() next has something to do.
  std::optional<Nanos> next_tick() const;
  // By `now`, every frame that starts before this time has been handed out.
  Nanos handed_out_before(Nanos now) const;
  // Frames everything held and ends every frame.
  void finish(std::vector<BusFrame>& out);
  const Framing& framing() const { return framing_; }

 private:
  // Takes the characters in order of start.
  void frame(const CharRecord& rec);
  void close(std::size_t open_index);
  // Hands out the ended frames that no open frame starts before.
  void release(std::vector<BusFrame>& out);
  // Whether the sender of open frame `o` goes on with a character held that starts
  // before `until` and within its silence: another's character in that pause overlaps it.
  bool continues(const BusFrame& o, Nanos until) const;
  // When the frame open at `open_index` ends for silence.
  Nanos quiet_at(std::size_t open_index) const;

  Framing framing_;
  std::deque<CharRecord> held_;   // by start
  std::vector<BusFrame> open_;    // one per sender on the line
  std::deque<BusFrame> ended_;    // by start
};

}  // namespace rs485::bus

#endif
