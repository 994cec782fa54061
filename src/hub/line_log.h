// What the hub's stations hear, kept once for all of them. On a big bus every idle
// station waits for the same lines: one copy and a cursor each, not a queue each,
// keeps the hub's memory per station small however long the batches.
#ifndef RS485_HUB_LINE_LOG_H
#define RS485_HUB_LINE_LOG_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>

#include "wire/protocol.h"

namespace rs485::bus {

struct LogEntry {
  CharRecord rec;  // as stations hear it
  int sender_fd = -1;
  bool sender_echo = false;  // its sender hears it too
};

class LineLog {
 public:
  // Positions count every entry ever appended, so they stay valid as the front goes.
  std::uint64_t begin() const { return first_; }
  std::uint64_t end() const { return first_ + entries_.size(); }
  void append(const LogEntry& e) { entries_.push_back(e); }
  LogEntry& at(std::uint64_t pos) { return entries_[pos - first_]; }
  const LogEntry& at(std::uint64_t pos) const { return entries_[pos - first_]; }
  // Where the character with this id is, if still kept. Ids grow along the log,
  // counted from the first kept one so that their wrapping around does not matter.
  std::optional<std::uint64_t> find(std::uint32_t id) const {
    if (entries_.empty()) return std::nullopt;
    const std::uint32_t base = entries_.front().rec.id;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id - base,
                               [base](const LogEntry& e, std::uint32_t want) { return e.rec.id - base < want; });
    if (it == entries_.end() || it->rec.id != id) return std::nullopt;
    return first_ + static_cast<std::uint64_t>(it - entries_.begin());
  }
  // Nobody needs what lies before `pos` any more.
  void drop_before(std::uint64_t pos) {
    while (first_ < pos && !entries_.empty()) {
      entries_.pop_front();
      first_++;
    }
  }

 private:
  std::deque<LogEntry> entries_;
  std::uint64_t first_ = 0;
};

}  // namespace rs485::bus

#endif
