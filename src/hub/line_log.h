// What the hub's stations hear, kept once for all of them. On a big bus every idle
// station waits for the same lines: one copy and a cursor each, not a queue each,
// keeps the hub's memory per station small however long the batches.
#ifndef RS485_HUB_LINE_LOG_H
#define RS485_HUB_LINE_LOG_H

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>
#include <optional>

#include "wire/protocol.h"

namespace rs485::bus {

// Who put a character in the log.
struct Origin {
  int sender_fd = -1;
  bool sender_echo = false;  // its sender hears it too
};

struct LogEntry {
  CharRecord rec;  // as stations hear it
  int sender_fd = -1;
  bool sender_echo = false;
};

// A ring of records, kept apart from their origins: a station's batch is a run or
// two of the ring, sent from where it lies.
class LineLog {
 public:
  // Positions count every entry ever appended, so they stay valid as the front goes.
  std::uint64_t begin() const { return first_; }
  std::uint64_t end() const { return first_ + size_; }
  void append(const LogEntry& e) {
    if (size_ == recs_.size()) grow();
    std::size_t at = index(end());
    recs_[at] = e.rec;
    origins_[at] = Origin{e.sender_fd, e.sender_echo};
    size_++;
  }
  CharRecord& rec(std::uint64_t pos) { return recs_[index(pos)]; }
  const Origin& origin(std::uint64_t pos) const { return origins_[index(pos)]; }
  // The records from `pos` on that lie together in the ring, up to `max` of them.
  std::span<const CharRecord> run(std::uint64_t pos, std::size_t max) const {
    std::size_t at = index(pos);
    std::size_t n = std::min({max, static_cast<std::size_t>(end() - pos), recs_.size() - at});
    return std::span<const CharRecord>(recs_).subspan(at, n);
  }
  // Where the character with this id is, if still kept. Ids grow along the log,
  // counted from the first kept one so that their wrapping around does not matter.
  std::optional<std::uint64_t> find(std::uint32_t id) const {
    if (size_ == 0) return std::nullopt;
    const std::uint32_t base = recs_[index(first_)].id;
    std::uint64_t lo = first_, hi = end();
    while (lo < hi) {
      std::uint64_t mid = lo + (hi - lo) / 2;
      if (recs_[index(mid)].id - base < id - base) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == end() || recs_[index(lo)].id != id) return std::nullopt;
    return lo;
  }
  // Nobody needs what lies before `pos` any more.
  void drop_before(std::uint64_t pos) {
    std::uint64_t n = std::min<std::uint64_t>(pos > first_ ? pos - first_ : 0, size_);
    first_ += n;
    size_ -= static_cast<std::size_t>(n);
  }

 private:
  // The capacity is a power of two, so a position's place is its low bits.
  std::size_t index(std::uint64_t pos) const { return static_cast<std::size_t>(pos) & (recs_.size() - 1); }
  void grow() {
    std::size_t cap = recs_.empty() ? INITIAL : recs_.size() * 2;
    std::vector<CharRecord> recs(cap);
    std::vector<Origin> origins(cap);
    for (std::uint64_t pos = first_; pos < end(); pos++) {
      recs[static_cast<std::size_t>(pos) & (cap - 1)] = rec(pos);
      origins[static_cast<std::size_t>(pos) & (cap - 1)] = origin(pos);
    }
    recs_ = std::move(recs);
    origins_ = std::move(origins);
  }

  static constexpr std::size_t INITIAL = 1024;
  std::vector<CharRecord> recs_;
  std::vector<Origin> origins_;
  std::uint64_t first_ = 0;
  std::size_t size_ = 0;
};

}  // namespace rs485::bus

#endif
