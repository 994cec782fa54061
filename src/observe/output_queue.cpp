#include "observe/output_queue.h"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace rs485::bus {

namespace {

// A pipe that polls writable has a page free, so it takes a write this size
// whole instead of blocking; a file or a terminal takes it anyway.
constexpr std::size_t WRITE_AT_ONCE = PIPE_BUF;
constexpr std::size_t MAX_IOV = 16;

bool writable(int fd, int timeout_ms) {
  pollfd p{fd, POLLOUT, 0};
  // POLLERR or POLLHUP too: the write then says what is wrong.
  return ::poll(&p, 1, timeout_ms) > 0 && p.revents != 0;
}

}  // namespace

void OutputQueue::put(std::string_view piece) {
  if (piece.empty()) return;
  if (queued_ + piece.size() > MAX_QUEUED) {
    dropped_++;
    return;
  }
  pieces_.emplace_back(piece);
  queued_ += piece.size();
}

Result<Done, int> OutputQueue::write_ready() {
  while (!pieces_.empty() && writable(fd_, 0)) {
    std::array<iovec, MAX_IOV> iov{};
    std::size_t count = 0, bytes = 0, skip = written_;
    for (auto it = pieces_.begin(); it != pieces_.end() && count < MAX_IOV && bytes < WRITE_AT_ONCE; ++it) {
      std::size_t n = std::min(it->size() - skip, WRITE_AT_ONCE - bytes);
      iov[count++] = iovec{const_cast<char*>(it->data() + skip), n};
      bytes += n;
      skip = 0;
    }
    ssize_t n = ::writev(fd_, iov.data(), static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    auto done = static_cast<std::size_t>(n);
    queued_ -= done;
    while (done > 0) {
      std::size_t rest = pieces_.front().size() - written_;
      if (done < rest) {
        written_ += done;
        break;
      }
      done -= rest;
      written_ = 0;
      pieces_.pop_front();
    }
  }
  return Done{};
}

Result<Done, int> OutputQueue::drain(Nanos deadline) {
  // What the output takes at once it gets, grace or none: a file, a terminal.
  if (auto r = write_ready(); !r) return r;
  while (waiting()) {
    Nanos now = monotonic_now();
    if (now >= deadline) break;
    if (!writable(fd_, static_cast<int>((deadline - now) / MILLISECOND + 1))) continue;
    if (auto r = write_ready(); !r) return r;
  }
  return Done{};
}

}  // namespace rs485::bus
