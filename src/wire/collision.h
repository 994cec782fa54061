// Which characters on the line overlapped in time with another sender's: on a real
// bus two drivers fighting garble each other's bits for every listener.
#ifndef RS485_WIRE_COLLISION_H
#define RS485_WIRE_COLLISION_H

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

#include "wire/protocol.h"

namespace rs485::bus {

// How far apart in arrival two overlapping characters may come (station clocks
// run up to a millisecond ahead, the hub may be descheduled).
constexpr Nanos COLLISION_WINDOW = 50 * MILLISECOND;
// The longest character a 16550 frames: divisor 65536, 12 bits.
constexpr Nanos LONGEST_CHAR = 12 * SECOND * Nanos{Frame::MAX_DIVISOR} / UART_MAX_RATE;

// A character recently on the line.
struct RecentChar {
  CharRecord rec;
  int sender = -1;  // -1 once its sender has gone
};

// How many characters at the front of `recent` are too old to overlap one that
// starts at `start`.
std::size_t expired(const std::deque<RecentChar>& recent, Nanos start);

struct Overlaps {
  bool garbled = false;             // the new character overlaps another sender's
  std::vector<std::size_t> newly;   // those in `recent` it garbles that were clean so far
};

// What a new character from `sender` collides with among `recent`, which is ordered
// by start and holds nothing longer than `longest`: only characters starting within
// `longest` before it are looked at.
Overlaps find_overlaps(const std::deque<RecentChar>& recent, const CharRecord& rec, int sender,
                       Nanos longest = LONGEST_CHAR);

// The characters recently on the line, ordered by start, so each new one is checked
// against those near it in time only.
class RecentLine {
 public:
  // Past this many the oldest go: a real line holds far fewer within a collision
  // window, and a sender stamping thousands at one instant cannot slow every check.
  static constexpr std::size_t MAX_CHARS = 1024;

  // Puts `rec` from `sender` on the line, marking it garbled if it overlaps another
  // sender's character. Returns those it garbled that were clean until now (marked).
  std::span<const RecentChar> add(CharRecord& rec, int sender);
  // Its characters stay: they were on the line and can still collide.
  void sender_gone(int sender);
  std::size_t size() const { return chars_.size(); }

 private:
  void forget_front(std::size_t n);

  std::deque<RecentChar> chars_;
  Nanos longest_ = 0;             // no character held lasts longer
  std::size_t forgotten_ = 0;     // since longest_ was last worked out
  std::vector<RecentChar> newly_;
};

}  // namespace rs485::bus

#endif
