// An output the monitor's loop must never wait on (standard output to a pipe
// nobody reads, a log on a FIFO, a terminal on hold): pieces are queued and
// written only when poll says the descriptor takes them.
#ifndef RS485_OBSERVE_OUTPUT_QUEUE_H
#define RS485_OBSERVE_OUTPUT_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace rs485::bus {

class OutputQueue {
 public:
  // Past this many bytes waiting, new pieces are dropped whole (and counted).
  static constexpr std::size_t MAX_QUEUED = 1 << 20;

  explicit OutputQueue(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // Queues `piece` (a line, a record) whole, or drops it whole.
  void put(std::string_view piece);
  void put(std::span<const std::uint8_t> piece) {
    put(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
  }
  bool waiting() const { return !pieces_.empty(); }
  // Pieces dropped, and those still waiting.
  std::uint64_t dropped() const { return dropped_; }
  std::size_t pieces_waiting() const { return pieces_.size(); }
  // Drops what waits, uncounted.
  void clear() {
    pieces_.clear();
    written_ = queued_ = 0;
  }
  // Writes what the descriptor takes without waiting; the error is a write's errno.
  Result<Done, int> write_ready();
  // Writes the rest, waiting for the descriptor until `deadline` at most.
  Result<Done, int> drain(Nanos deadline);

 private:
  int fd_;
  std::deque<std::string> pieces_;
  std::size_t written_ = 0;  // of the first piece
  std::size_t queued_ = 0;   // bytes
  std::uint64_t dropped_ = 0;
};

}  // namespace rs485::bus

#endif
