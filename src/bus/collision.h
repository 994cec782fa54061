// Which characters on the line overlapped in time with another sender's: on a real
// bus two drivers fighting garble each other's bits for every listener.
#ifndef RS485_BUS_COLLISION_H
#define RS485_BUS_COLLISION_H

#include <cstddef>
#include <deque>
#include <vector>

#include "bus/protocol.h"

namespace rs485::bus {

// How far apart in arrival two overlapping characters may come (station clocks
// run up to a millisecond ahead, the hub may be descheduled).
constexpr Nanos COLLISION_WINDOW = 50 * MILLISECOND;

// A character recently on the line, in the order the hub took them in.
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

// What a new character from `sender` collides with among `recent`.
Overlaps find_overlaps(const std::deque<RecentChar>& recent, const CharRecord& rec, int sender);

}  // namespace rs485::bus

#endif
