// The hub's event loop: what it watches, the timer, signals, serving clients
// as their time comes, and going away once unused.
#include "hub/hub.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "wire/concat.h"
#include "wire/stop_signals.h"

namespace rs485::bus {

namespace {

constexpr Nanos EXIT_RETRY = 50 * MILLISECOND;
constexpr int MAX_EVENTS = 64;
// A loop turn stops taking events after this; the rest stay ready for the next, so
// a signal or the timer waits at most a couple of turns under any load.
constexpr Nanos TURN_BUDGET = 10 * MILLISECOND;
// How often the loop wakes while its timer will not take a time.
constexpr int TIMER_UNSET_POLL_MS = 1;

}  // namespace

bool Hub::watch(int fd, std::uint32_t events, bool modify) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(epoll_.get(), modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Hub::rewatch(const Client& c) {
  const Streaming* s = c.streaming();
  bool reading = s == nullptr || (!s->paused && !s->peer_done);
  std::uint32_t events = (reading ? std::uint32_t{EPOLLIN} : 0u) | (c.waiting_to_write ? EPOLLOUT : 0u);
  // Dropped now, it would be gone under its caller's feet.
  if (!watch(c.fd.get(), events, true)) unwatchable_.push_back(c.fd.get());
}

bool Hub::setup() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  signals_ = stop_signals();
  ::signal(SIGPIPE, SIG_IGN);  // fails only for a bad signal number
  if (!epoll_ || !timer_ || !signals_) return false;
  bool watched = watch(listener_.get(), EPOLLIN) && watch(timer_.get(), EPOLLIN) && watch(signals_.get(), EPOLLIN);
  for (const TcpListener& l : tcp_listeners_) watched = watched && watch(l.fd.get(), EPOLLIN);
  if (door_) watched = watched && watch(door_->fd(), EPOLLIN);
  if (!watched) {
    diagnostics_.say(concat({"cannot watch its sockets: ", std::strerror(errno)}));
    return false;
  }
  spare_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  unused_since_ = monotonic_now();
  return true;
}

void Hub::drop(int fd) {
  // Fails only for a descriptor that was never watched; a refused one lives on, so it must go.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  std::erase(unwatchable_, fd);
  for (int& f : conversation_) {
    if (f == fd) f = -1;
  }
  clients_.erase(fd);
  counts_stale_ = true;
  recent_.sender_gone(fd);
}

void Hub::count_clients() {
  if (!counts_stale_) return;
  counts_stale_ = false;
  users_ = 0;
  stations_ = 0;
  for (const auto& [fd, c] : clients_) {
    if (c->kind != ClientKind::query) users_++;
    if (c->listens() && sends_chars(c->kind)) stations_++;
  }
}

std::size_t Hub::users() {
  count_clients();
  return users_;
}

void Hub::after_events() {
  while (!unwatchable_.empty()) drop(unwatchable_.back());
  Nanos now = monotonic_now();
  resume_accepting(now);
  Nanos next = std::min(inject_due(now), close_refused(now));
  hand_out_pending();  // what the faults put on the line
  if (accept_paused_until_ != 0) next = std::min(next, accept_paused_until_);
  count_clients();
  const std::size_t stations = stations_;
  BatchRound round(stations);
  // Serving a client may drop one, so those with something to do now are served
  // after the walk; on a big bus most only have a time to be woken for.
  std::vector<int>& fds = scratch_fds_;
  fds.clear();
  for (const auto& [fd, c] : clients_) {
    if (c->kind == ClientKind::query) {
      // Still taking its answer: hung up on once it has had long enough.
      if (c->answering().until <= now) fds.push_back(fd);
      next = std::min(next, c->answering().until);
      continue;
    }
    Nanos due = c->streaming() ? 0 : flush_deadline(backlog(*c), stations, round);
    if (due <= now) {
      fds.push_back(fd);
    } else {
      next = std::min(next, due);
    }
  }
  for (int fd : fds) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) continue;
    Client& c = *it->second;
    if (c.kind == ClientKind::query) {
      drop(fd);
      continue;
    }
    if (c.streaming()) {
      next = std::min(next, service_tcp(c, now));
      continue;
    }
    flush(c, batched(backlog(c), stations));
    it = clients_.find(fd);  // a listener that hung up is gone
    if (it == clients_.end()) continue;
    next = std::min(next, flush_deadline(backlog(*it->second), stations, round));
  }
  trim_log();
  if (options_.exit_when_unused) {
    if (users() > 0) {
      unused_since_ = 0;
      exit_at_ = NEVER;
    } else {
      if (unused_since_ == 0) unused_since_ = now;
      if (exit_at_ == NEVER) exit_at_ = unused_since_ + HUB_GRACE;
      if (now >= exit_at_) {
        if (try_exit()) return;
        exit_at_ = now + EXIT_RETRY;
      }
      next = std::min(next, exit_at_);
    }
  }
  // Re-arming costs a syscall per character; a timer that is due earlier than
  // needed only makes one spare pass, so it is moved only to an earlier time.
  if (next < armed_) {
    itimerspec spec{};
    {
      Nanos at = std::max<Nanos>(next, 1);
      spec.it_value.tv_sec = static_cast<time_t>(at / SECOND);
      spec.it_value.tv_nsec = static_cast<long>(at % SECOND);
    }
    // Unset, it is tried again next turn; the loop wakes on its own meanwhile.
    timer_unset_ = timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0;
    if (!timer_unset_) armed_ = next;
  }
}

// Goes away only under the exclusive lock, after a last look for clients that
// connected just before it: a client either got in first or finds no socket and
// brings up a new hub.
bool Hub::try_exit() {
  stop_ = socket_.try_leave([this] {
    accept_clients();
    return users() == 0;
  });
  return stop_;
}

int Hub::run() {
  if (!setup()) return 1;
  std::array<epoll_event, MAX_EVENTS> events{};
  while (!stop_) {
    int n = epoll_wait(epoll_.get(), events.data(), MAX_EVENTS, timer_unset_ ? TIMER_UNSET_POLL_MS : -1);
    if (n < 0 && errno != EINTR) return 1;
    Nanos now = monotonic_now();
    for (int i = 0; i < n && monotonic_now() - now < TURN_BUDGET; i++) {
      int fd = events[static_cast<std::size_t>(i)].data.fd;
      std::uint32_t what = events[static_cast<std::size_t>(i)].events;
      auto tcp_listener = std::find_if(tcp_listeners_.begin(), tcp_listeners_.end(),
                                       [&](const TcpListener& l) { return l.fd.get() == fd; });
      if (fd == listener_.get()) {
        accept_clients();
      } else if (tcp_listener != tcp_listeners_.end()) {
        accept_tcp(*tcp_listener);
      } else if (door_ && fd == door_->fd()) {
        accept_streams();
      } else if (fd == timer_.get()) {
        std::uint64_t ticks;
        [[maybe_unused]] ssize_t r = ::read(fd, &ticks, sizeof ticks);
        armed_ = NEVER;
      } else if (fd == signals_.get()) {
        signalfd_siginfo info;
        [[maybe_unused]] ssize_t r = ::read(fd, &info, sizeof info);
        stop_ = true;
      } else if (auto it = clients_.find(fd); it != clients_.end()) {
        Client& c = *it->second;
        if ((what & EPOLLOUT) && c.waiting_to_write) {
          c.waiting_to_write = false;
          rewatch(c);
          if (c.kind == ClientKind::query) {
            send_answer(c);
            continue;
          }
        }
        const Streaming* s = c.streaming();
        if (s && (what & (EPOLLHUP | EPOLLERR))) {
          drop(fd);  // reset, or gone both ways: nothing more to read or write
        } else if (s && s->packets && (what & EPOLLIN)) {
          on_stream_readable(c, now);
        } else if (s && (what & EPOLLIN)) {
          on_tcp_readable(c, now);
        } else if (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          on_readable(c);
        }
      }
    }
    if (!stop_) after_events();
  }
  // Stopped by a signal: under the lock, so a client connecting now either got
  // in before (and sees the hang-up) or finds no socket and starts a new hub.
  socket_.leave();
  return 0;
}

int run_hub(UniqueFd listener, const HubOptions& options, std::vector<TcpListener> tcp,
            std::shared_ptr<StreamDoor> door) {
  Hub hub(std::move(listener), options, std::move(tcp), std::move(door));
  return hub.run();
}

}  // namespace rs485::bus
