/*
 * Keeps at most one descriptor per slot in an epoll set: watch changes a slot's descriptor, and
 * wait sets the flags that ready reads until the next wait.
 */
#include "endpoints/pty_wait.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace rs485::bus {

Result<WaitSet> WaitSet::make(std::size_t slots) {
  UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return fail(std::string("epoll: ") + std::strerror(errno));
  // Waits to the nanosecond need Linux 5.11; an older kernel is said so at once.
  timespec none{};
  epoll_event event{};
  // A probe with a zero timeout on an empty set, so it returns at once.
  if (epoll_pwait2(epoll.get(), &event, 1, &none, nullptr) < 0 && errno == ENOSYS) {
    return fail("epoll_pwait2: this kernel has none (Linux 5.11 or later has it)");
  }
  return WaitSet(std::move(epoll), slots);
}

void WaitSet::watch(std::size_t slot, int fd, Leaves leaves) {
  int& had = fds_[slot];
  if (had == fd) return;
  // A descriptor that leaves by close is only forgotten here: its number may already belong to
  // another file.
  if (had >= 0 && leaves == Leaves::when_dropped) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, had, nullptr);
  had = -1;
  if (fd < 0) return;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = slot;
  // If the add fails the slot stays at -1, so the next watch with this descriptor tries again.
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e) == 0) had = fd;
}

bool WaitSet::wait(Nanos until) {
  for (std::size_t slot : was_ready_) ready_[slot] = 0;
  was_ready_.clear();
  timespec wait{};
  if (until != NEVER) {
    Nanos now = monotonic_now();
    Nanos left = until > now ? until - now : 0;
    wait = timespec{static_cast<time_t>(left / SECOND), static_cast<long>(left % SECOND)};
  }
  int n = epoll_pwait2(epoll_.get(), events_.data(), static_cast<int>(events_.size()),
                       until == NEVER ? nullptr : &wait, nullptr);
  // After a signal the flags are already cleared, so the caller gets true with no slot ready.
  if (n < 0) return errno == EINTR;
  for (int i = 0; i < n; i++) {
    auto slot = static_cast<std::size_t>(events_[static_cast<std::size_t>(i)].data.u64);
    ready_[slot] = 1;
    was_ready_.push_back(slot);
  }
  return true;
}

}  // namespace rs485::bus
