/*
 * Keeps the recent characters of a line in order of start time and marks those of different
 * senders that overlap as garbled. RecentLine::add() drops old characters, has find_overlaps()
 * find what the new one hits, flags both sides and inserts it. It returns the earlier characters
 * that were not garbled before, in a buffer the next add() reuses.
 */
#include "wire/collision.h"

#include <algorithm>

namespace rs485::bus {

std::size_t expired(const std::deque<RecentChar>& recent, Nanos start) {
  std::size_t n = 0;
  while (n < recent.size() && recent[n].rec.end() + COLLISION_WINDOW < start) n++;
  return n;
}

Overlaps find_overlaps(const std::deque<RecentChar>& recent, const CharRecord& rec, int sender, Nanos longest) {
  Overlaps out;
  Nanos start = rec.start, end = rec.end();
  // Nothing held lasts longer than `longest`, so earlier starts cannot reach this character: start
  // 10,000 and longest 4,000 begin the search at 6,000.
  Nanos earliest = start > longest ? start - longest : 0;
  auto from = std::partition_point(recent.begin(), recent.end(),
                                   [&](const RecentChar& r) { return r.rec.start < earliest; });
  auto to = std::partition_point(from, recent.end(), [&](const RecentChar& r) { return r.rec.start < end; });
  for (auto it = from; it != to; ++it) {
    const RecentChar& r = *it;
    // A character ending exactly where this one starts does not overlap it.
    if (r.sender == sender || start >= r.rec.end()) continue;
    if (!r.rec.garbled()) out.newly.push_back(static_cast<std::size_t>(it - recent.begin()));
    out.garbled = true;
  }
  return out;
}

void RecentLine::forget_front(std::size_t n) {
  chars_.erase(chars_.begin(), chars_.begin() + static_cast<std::ptrdiff_t>(n));
  // Worked out again once as many have gone as are held, so it costs O(1) a character.
  forgotten_ += n;
  if (forgotten_ >= chars_.size()) {
    longest_ = 0;
    for (const RecentChar& r : chars_) longest_ = std::max(longest_, r.rec.frame().char_time());
    forgotten_ = 0;
  }
}

std::span<const RecentChar> RecentLine::add(CharRecord& rec, int sender) {
  std::size_t old = expired(chars_, rec.start);
  // Leaves room for the new character: with MAX_CHARS held and none expired, one is dropped.
  if (chars_.size() - old >= MAX_CHARS) old = chars_.size() - MAX_CHARS + 1;
  if (old > 0) forget_front(old);
  Overlaps o = find_overlaps(chars_, rec, sender, longest_);
  newly_.clear();
  for (std::size_t i : o.newly) {
    chars_[i].rec.flags |= CHAR_GARBLED;
    newly_.push_back(chars_[i]);
  }
  if (o.garbled) rec.flags |= CHAR_GARBLED;
  auto at = std::upper_bound(chars_.begin(), chars_.end(), rec.start,
                             [](Nanos s, const RecentChar& r) { return s < r.rec.start; });
  chars_.insert(at, RecentChar{rec, sender});
  longest_ = std::max(longest_, rec.frame().char_time());
  return newly_;
}

void RecentLine::sender_gone(int sender) {
  for (RecentChar& r : chars_) {
    // The characters stay on the line, but a later sender given the same number can still collide
    // with them.
    if (r.sender == sender) r.sender = -1;
  }
}

}  // namespace rs485::bus
