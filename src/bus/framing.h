// How the monitor groups the characters on the bus into frames: at CR (text
// protocols such as rs485test's), at a silence of some character times (binary
// protocols), or as Modbus RTU does. Records in, frames out; nothing here reads a
// clock, so every rule can be fed from a table.
#ifndef RS485_BUS_FRAMING_H
#define RS485_BUS_FRAMING_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/protocol.h"

namespace rs485::bus {

// In line mode a line also ends after this many character times of silence.
constexpr int IDLE_GAP_CHARS = 3;
// How long past an idle gap the monitor waits before flushing a frame, since the
// hub hands a monitor its characters in batches.
constexpr Nanos MONITOR_SLACK = 60'000'000;

enum class FrameMode { line, gap, modbus };

struct Framing {
  FrameMode mode = FrameMode::line;
  double gap_chars = 3.5;  // gap mode: the silence that ends a frame
  // The silence that ends a frame sent at `f`.
  Nanos gap(const Frame& f) const;
};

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
  bool collided = false;
  bool injected = false;  // from the fault pseudo-station
  bool held_low = false;
  std::uint64_t flipped = 0;
  std::uint64_t dropped = 0;

  bool same_sender(const BusFrame& o) const {
    return pid == o.pid && com == o.com && peer == o.peer && injected == o.injected;
  }
};

class Framer {
 public:
  explicit Framer(Framing framing) : framing_(framing) {}

  // Takes a character; a frame it completes goes to `out`.
  void add(const CharRecord& rec, std::vector<BusFrame>& out);
  // A character already taken collided; true when it is in the frame in progress.
  bool garble(std::uint32_t id);
  // Ends the frame in progress once the line has been quiet long enough by `now`.
  void tick(Nanos now, std::vector<BusFrame>& out);
  // When tick() next has something to do.
  std::optional<Nanos> next_tick() const;
  void finish(std::vector<BusFrame>& out);
  const Framing& framing() const { return framing_; }

 private:
  void emit(std::vector<BusFrame>& out);

  Framing framing_;
  std::optional<BusFrame> frame_;
};

}  // namespace rs485::bus

#endif
