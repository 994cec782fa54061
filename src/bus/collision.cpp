/*
 * Compares characters' times against a short history that the caller owns and trims.
 */
#include "bus/collision.h"

namespace rs485::bus {

std::size_t expired(const std::deque<RecentChar>& recent, Nanos start) {
  std::size_t n = 0;
  while (n < recent.size() && recent[n].rec.end() + COLLISION_WINDOW < start) n++;
  return n;
}

Overlaps find_overlaps(const std::deque<RecentChar>& recent, const CharRecord& rec, int sender) {
  Overlaps out;
  Nanos start = rec.start, end = rec.end();
  for (std::size_t i = 0; i < recent.size(); i++) {
    const RecentChar& r = recent[i];
    // Touching is not overlapping: a character ending at 100 leaves one starting at 100 clean.
    if (r.sender == sender || r.rec.start >= end || start >= r.rec.end()) continue;
    if (!r.rec.garbled()) out.newly.push_back(i);
    out.garbled = true;
  }
  return out;
}

}  // namespace rs485::bus
