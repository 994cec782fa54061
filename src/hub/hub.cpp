// The hub's event loop: clients coming, greeting and going, the timer, signals,
// and going away once unused.
#include "hub/hub.h"
#include "wire/hub_start.h"

#include <signal.h>
#include <fcntl.h>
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

#include "wire/concat.h"
#include "hub/hub_loop.h"
#include "wire/stop_signals.h"

namespace rs485::bus {

namespace {

constexpr Nanos EXIT_RETRY = 50 * MILLISECOND;
constexpr int MAX_EVENTS = 64;
// A loop turn stops taking events after this; the rest stay ready for the next, so
// a signal or the timer waits at most a couple of turns under any load.
constexpr Nanos TURN_BUDGET = 10 * MILLISECOND;
// One message per client and loop turn: epoll reports the socket again while more
// wait, so no read finds it empty, and a client that never stops sending cannot keep
// the hub from the others, its timer or a signal.
constexpr int MESSAGES_PER_TURN = 1;
// What a refused client said last is read before hanging up, but not forever.
constexpr int REFUSED_READS = 64;
constexpr std::size_t MAX_REFUSED = 64;
constexpr Nanos REFUSED_LINGER = SECOND;
constexpr Nanos REFUSED_POLL = 10 * MILLISECOND;
// Out of descriptors and without a spare, the listeners rest this long.
constexpr Nanos ACCEPT_PAUSE = 100 * MILLISECOND;
// A query that does not take its answer within this is hung up on.
constexpr Nanos ANSWER_LIMIT = 10 * SECOND;

std::uint32_t saturated(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

// What `list` shows of one client: a field added here reaches the roster.
RosterEntry roster_entry(const Client& c) {
  return RosterEntry{c.pid,      c.kind,           c.com,      c.echo,  c.last_frame.lcr,
                     c.last_frame.divisor, saturated(c.dropped), c.chars_sent, c.peer, c.label,
                     c.address, saturated(c.lost)};
}

}  // namespace

void Hub::watch(int fd, std::uint32_t events, bool modify) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(epoll_.get(), modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
}

void Hub::rewatch(const Client& c) {
  bool reading = !c.paused && !c.peer_done;
  watch(c.fd.get(), (reading ? std::uint32_t{EPOLLIN} : 0u) | (c.waiting_to_write ? EPOLLOUT : 0u),
        true);
}

bool Hub::setup() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  signals_ = stop_signals();
  ::signal(SIGPIPE, SIG_IGN);
  if (!epoll_ || !timer_ || !signals_) return false;
  watch(listener_.get(), EPOLLIN);
  watch(timer_.get(), EPOLLIN);
  watch(signals_.get(), EPOLLIN);
  for (const TcpListener& l : tcp_listeners_) watch(l.fd.get(), EPOLLIN);
  if (door_) watch(door_->fd(), EPOLLIN);
  spare_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  unused_since_ = monotonic_now();
  return true;
}

// Closing a socket with unread input resets the connection, and the peer's next
// read fails before it reaches the reason. So a refused socket stays open, its
// input read and thrown away, until the peer has read the reason and gone (or for
// REFUSED_LINGER at most).
void Hub::refuse(UniqueFd fd, std::string_view why) {
  Message m(MsgType::refused);
  m.add_text(why);
  send_message(fd.get(), m);
  shutdown(fd.get(), SHUT_WR);
  if (refused_.size() >= MAX_REFUSED) refused_.erase(refused_.begin());
  refused_.push_back({std::move(fd), monotonic_now() + REFUSED_LINGER});
}

// Returns when next to look, while any refused socket lingers.
Nanos Hub::close_refused(Nanos now) {
  std::erase_if(refused_, [&](Refused& r) {
    bool closed = false;
    for (int i = 0; i < REFUSED_READS && in_.read(r.fd.get(), closed); i++) {
    }
    return closed || now >= r.until;
  });
  return refused_.empty() ? NEVER : now + REFUSED_POLL;
}

UniqueFd Hub::accept_one(int listener, sockaddr_in* addr) {
  for (;;) {
    socklen_t len = sizeof(sockaddr_in);
    UniqueFd fd(accept4(listener, reinterpret_cast<sockaddr*>(addr), addr ? &len : nullptr,
                        SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd || errno == EAGAIN || errno == EWOULDBLOCK) return fd;
    if (errno == EMFILE || errno == ENFILE) {
      out_of_descriptors(listener);
      return fd;
    }
    if (errno != EINTR && errno != ECONNABORTED) return fd;
  }
}

// The listener stays ready while a client waits, so epoll would report it for
// ever: the spare descriptor is given up to take the newcomer in and hang up on it.
void Hub::out_of_descriptors(int listener) {
  if (!said_out_of_fds_) {
    diagnostics_.say("out of file descriptors; turning new clients away until some leave");
    said_out_of_fds_ = true;
  }
  if (spare_fd_) {
    spare_fd_.reset();
    UniqueFd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    spare_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (spare_fd_) return;
  }
  // No spare (the whole system is out): stop listening for a moment instead.
  accept_paused_until_ = monotonic_now() + ACCEPT_PAUSE;
  watch(listener_.get(), 0, true);
  for (const TcpListener& l : tcp_listeners_) watch(l.fd.get(), 0, true);
}

void Hub::resume_accepting(Nanos now) {
  if (accept_paused_until_ == 0 || now < accept_paused_until_) return;
  accept_paused_until_ = 0;
  if (!spare_fd_) spare_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  watch(listener_.get(), EPOLLIN, true);
  for (const TcpListener& l : tcp_listeners_) watch(l.fd.get(), EPOLLIN, true);
}

void Hub::accept_clients() {
  for (int i = 0; i < ACCEPTS_PER_TURN; i++) {
    UniqueFd fd = accept_one(listener_.get(), nullptr);
    if (!fd) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      refuse(std::move(fd), concat({"access refused: bus '", options_.name, "' belongs to uid ",
                                    std::to_string(geteuid()), ", you are uid ", std::to_string(cred.uid)}));
      continue;
    }
    auto c = std::make_unique<Client>();
    c->pid = static_cast<std::uint32_t>(cred.pid);
    int raw = fd.get();
    c->fd = std::move(fd);
    watch(raw, EPOLLIN);
    clients_[raw] = std::move(c);
  }
}

void Hub::on_hello(Client& c, const Received& r) {
  auto hello = r.first<Hello>();
  if (!hello || hello->version != PROTOCOL_VERSION) {
    int fd = c.fd.get();
    refuse(std::move(c.fd),
           concat({"this hub speaks bus protocol ", std::to_string(PROTOCOL_VERSION), "; rebuild the older side"}));
    drop(fd);
    return;
  }
  c.greeted = true;
  c.kind = hello->kind;
  c.com = hello->com;
  c.echo = hello->echo != 0;
  c.label = hello->label;
  c.address = hello->address;
  c.slot = next_slot_++;
  c.cursor = log_.end();  // it hears what is sent from now on
  if (c.kind == ClientKind::query) return send_roster(c);
  Message m(MsgType::welcome);
  m.add(Welcome{static_cast<std::uint32_t>(getpid())});
  m.set_count(1);
  send_message(c.fd.get(), m);
  if (c.kind == ClientKind::monitor) send_names(c.fd.get());
}

std::vector<Message> Hub::name_messages() const {
  std::vector<Message> names;
  for (const auto& [fd, c] : clients_) {
    if (!c->name.empty()) names.push_back(name_message(NameRecord{c->pid, c->com}, c->name));
  }
  return names;
}

void Hub::send_names(int fd) {
  for (const Message& m : name_messages()) send_message(fd, m);
}

void Hub::on_pty_message(Client& c, const Received& r) {
  if (r.type() == MsgType::frame) {
    if (auto f = r.first<FrameRecord>(); f && f->divisor != 0) c.last_frame = Frame{f->divisor, f->lcr};
    return;
  }
  c.name = r.text(sizeof(NameRecord));
  Message m = name_message(NameRecord{c.pid, c.com}, c.name);
  for (const auto& [fd, other] : clients_) {
    if (other->kind == ClientKind::monitor && other->greeted) send_message(fd, m);
  }
}

// The names of pty stations, the header, then the entries: a socket holds only a
// few messages, so a big bus's roster goes out as the client reads it.
void Hub::send_roster(Client& c) {
  c.answer = name_messages();
  std::vector<RosterEntry> entries;
  for (const auto& [fd, other] : clients_) {
    if (other->listens()) entries.push_back(roster_entry(*other));
  }
  RosterHeader h{static_cast<std::uint32_t>(getpid()), static_cast<std::uint32_t>(entries.size()), relayed_,
                 collisions_, faults_.status(monotonic_now())};
  Message head(MsgType::roster);
  head.add(h);
  head.set_count(1);
  c.answer.push_back(std::move(head));
  for (std::size_t at = 0; at < entries.size(); at += ROSTER_ENTRIES_PER_MESSAGE) {
    Message m(MsgType::roster_entries);
    m.add_all(std::span<const RosterEntry>(entries).subspan(at, std::min(ROSTER_ENTRIES_PER_MESSAGE,
                                                                           entries.size() - at)));
    c.answer.push_back(std::move(m));
  }
  c.answer_until = monotonic_now() + ANSWER_LIMIT;
  send_answer(c);
}

void Hub::send_answer(Client& c) {
  int fd = c.fd.get();
  while (c.answered < c.answer.size()) {
    SendResult r = send_message(fd, c.answer[c.answered]);
    if (r == SendResult::closed) return drop(fd);
    if (r == SendResult::full) {
      c.waiting_to_write = true;
      rewatch(c);
      return;
    }
    c.answered++;
  }
  drop(fd);  // what it was sent stays readable after the hang-up
}

void Hub::on_readable(Client& c) {
  int fd = c.fd.get();
  for (int i = 0; i < MESSAGES_PER_TURN; i++) {
    bool closed = false;
    if (!in_.read(fd, closed)) {
      if (closed) drop(fd);
      return;
    }
    if (!c.greeted) {
      if (in_.type() != MsgType::hello) {
        drop(fd);
        return;
      }
      on_hello(c, in_);
      if (!clients_.count(fd)) return;
      continue;
    }
    if (in_.type() == MsgType::fault && c.kind == ClientKind::control) return on_fault(c, in_);
    if (in_.type() == MsgType::lost && c.sends()) {
      if (auto lost = in_.first<LostRecord>()) c.lost = lost->count;
      continue;
    }
    if (c.kind == ClientKind::pty && (in_.type() == MsgType::name || in_.type() == MsgType::frame)) {
      on_pty_message(c, in_);
      continue;
    }
    if (in_.type() != MsgType::chars || !sends_chars(c.kind)) continue;
    for (const CharRecord& rec : in_.records<CharRecord>()) {
      if (!relay(c, rec)) break;
    }
    hand_out_pending();
    if (!clients_.count(fd)) return;
  }
}

void Hub::drop(int fd) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  for (int& f : conversation_) {
    if (f == fd) f = -1;
  }
  clients_.erase(fd);
  recent_.sender_gone(fd);
}

std::size_t Hub::users() const {
  return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [](const auto& kv) {
    return kv.second->kind != ClientKind::query;
  }));
}

void Hub::after_events() {
  Nanos now = monotonic_now();
  resume_accepting(now);
  Nanos next = std::min(inject_due(now), close_refused(now));
  hand_out_pending();  // what the faults put on the line
  if (accept_paused_until_ != 0) next = std::min(next, accept_paused_until_);
  std::size_t stations = 0;
  for (const auto& [fd, c] : clients_) {
    if (c->listens() && sends_chars(c->kind)) stations++;
  }
  // Serving a client may drop one, so those with something to do now are served
  // after the walk; on a big bus most only have a time to be woken for.
  std::vector<int>& fds = scratch_fds_;
  fds.clear();
  for (const auto& [fd, c] : clients_) {
    if (c->kind == ClientKind::query) {
      // Still taking its answer: hung up on once it has had long enough.
      if (c->answer_until <= now) fds.push_back(fd);
      next = std::min(next, c->answer_until);
      continue;
    }
    Nanos due = c->tcp ? 0 : flush_deadline(backlog(*c), stations);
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
    if (c.tcp) {
      next = std::min(next, service_tcp(c, now));
      continue;
    }
    flush(c, batched(backlog(c), stations));
    it = clients_.find(fd);  // a listener that hung up is gone
    if (it == clients_.end()) continue;
    next = std::min(next, flush_deadline(backlog(*it->second), stations));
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
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
    armed_ = next;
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
    int n = epoll_wait(epoll_.get(), events.data(), MAX_EVENTS, -1);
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
        if (c.tcp && (what & (EPOLLHUP | EPOLLERR))) {
          drop(fd);  // reset, or gone both ways: nothing more to read or write
        } else if (c.stream && (what & EPOLLIN)) {
          on_stream_readable(c, now);
        } else if (c.tcp && (what & EPOLLIN)) {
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

Result<Done> spawn_hub(UniqueFd listener, const HubOptions& options) {
  return spawn_daemon(std::move(listener), [&options](UniqueFd l) { return run_hub(std::move(l), options); });
}

Result<Done> start_hub(UniqueFd listener, std::string_view name, const std::filesystem::path& dir) {
  return spawn_hub(std::move(listener), HubOptions{.name = std::string(name), .dir = dir, .exit_when_unused = true});
}

}  // namespace rs485::bus
