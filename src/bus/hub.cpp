#include "bus/hub.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "bus/collision.h"
#include "bus/concat.h"
#include "bus/delivery.h"
#include "bus/protocol.h"
#include "bus/stop_signals.h"

namespace rs485::bus {

namespace {

// A listener that stops reading loses its oldest characters past this.
constexpr std::size_t MAX_OUTBOX = 8192;
constexpr Nanos EXIT_RETRY = 50 * MILLISECOND;
constexpr int MAX_EVENTS = 64;
// A TCP peer may write faster than its line rate; the hub reads from it only while
// what it has stamped runs at most this many characters ahead of real time, so a
// burst waits in the socket (and then in the peer) as in a UART's transmit FIFO.
constexpr Nanos TCP_AHEAD_CHARS = 64;
constexpr std::size_t TCP_READ_CHUNK = 16;
// What a TCP peer has not read yet, past which the oldest bytes are lost.
constexpr std::size_t MAX_TCP_UNSENT = 65536;
// Waking at a time costs the hub tens of microseconds; a TCP peer's bytes are taken
// this much before they come due, so they reach it about when they do.
constexpr Nanos TCP_WAKE_LEAD = 30 * MICROSECOND;

struct Client {
  UniqueFd fd;
  bool greeted = false;
  ClientKind kind = ClientKind::station;
  std::uint32_t pid = 0;
  std::uint8_t com = 0;
  bool echo = false;
  Frame last_frame{0, 0};
  std::uint64_t chars_sent = 0;

  std::vector<CharRecord> outbox;
  std::vector<std::uint32_t> garbles;  // ids already delivered that collided since
  Nanos first_queued = 0;              // hub time the oldest queued character came in
  Nanos quiet_at = 0;                  // stamp by which the sender has gone quiet
  bool has_line_end = false;
  Nanos last_flush = 0;
  bool waiting_to_write = false;       // the socket was full: EPOLLOUT is on
  std::uint64_t dropped = 0;

  // A TCP station: its line side, its peer, what it has not yet been sent, and
  // whether reading from it waits (until resume_at) for the line to catch up.
  std::unique_ptr<TcpStation> tcp;
  Peer peer;
  std::string tcp_unsent;
  bool paused = false;
  Nanos resume_at = 0;

  bool listens() const { return greeted && kind != ClientKind::query; }
  bool hears(int sender_fd, bool sender_echo) const {
    return listens() && (fd.get() != sender_fd || sender_echo);
  }
};

class Hub {
 public:
  Hub(UniqueFd listener, const HubOptions& options, std::vector<TcpListener> tcp)
      : listener_(std::move(listener)),
        options_(options),
        tcp_listeners_(std::move(tcp)),
        socket_(options.dir, options.name) {}
  int run();

 private:
  bool setup();
  void accept_clients();
  void accept_tcp(const TcpListener& l);
  void on_tcp_readable(Client& c);
  // Hands a TCP peer what its receiver has taken in; returns when next to look.
  Nanos service_tcp(Client& c, Nanos now);
  void refuse(int fd, std::string_view why);
  void on_readable(Client& c);
  void on_hello(Client& c, const Received& r);
  void send_roster(Client& c);
  // The entry point for a character from any kind of station, so other transports
  // (a raw byte stream stamped on arrival) can feed the same line.
  void relay(Client& sender, CharRecord rec);
  void detect_collision(CharRecord& rec, int sender_fd);
  void garble_delivered(const CharRecord& rec, int sender_fd);
  void queue(Client& listener, const CharRecord& rec, Nanos now);
  Backlog backlog(const Client& c) const;
  void flush(Client& c, bool whole_lines);
  void drop(int fd);
  void after_events();
  std::size_t users() const;
  bool try_exit();
  void watch(int fd, std::uint32_t events, bool modify = false);
  void rewatch(const Client& c);

  UniqueFd listener_;
  HubOptions options_;
  std::vector<TcpListener> tcp_listeners_;
  UniqueFd epoll_, timer_, signals_;
  ServedSocket socket_;
  std::map<int, std::unique_ptr<Client>> clients_;
  std::deque<RecentChar> recent_;
  std::array<int, 2> conversation_{-1, -1};
  std::uint32_t next_id_ = 1;
  std::uint64_t relayed_ = 0;
  std::uint64_t collisions_ = 0;
  Nanos unused_since_ = 0;
  Nanos exit_at_ = NEVER;
  Nanos armed_ = NEVER;
  bool stop_ = false;
  Received in_;
  std::vector<int> scratch_fds_;
};

void Hub::watch(int fd, std::uint32_t events, bool modify) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(epoll_.get(), modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
}

void Hub::rewatch(const Client& c) {
  watch(c.fd.get(), (c.paused ? 0u : std::uint32_t{EPOLLIN}) | (c.waiting_to_write ? EPOLLOUT : 0u), true);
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
  unused_since_ = monotonic_now();
  return true;
}

// Closing a socket with unread input resets the connection and the peer would
// lose the reason, so what the refused client said is read first.
void Hub::refuse(int fd, std::string_view why) {
  Message m(MsgType::refused);
  m.add_text(why);
  send_message(fd, m);
  bool closed = false;
  while (in_.read(fd, closed)) {
  }
  shutdown(fd, SHUT_WR);
}

void Hub::accept_clients() {
  for (;;) {
    UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      refuse(fd.get(), concat({"access refused: bus '", options_.name, "' belongs to uid ",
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

void Hub::accept_tcp(const TcpListener& l) {
  for (;;) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    UniqueFd fd(accept4(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR) continue;
      return;
    }
    // Each byte goes out as it comes due: no waiting for more to fill a segment.
    int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Client>();
    c->greeted = true;
    c->kind = ClientKind::tcp;
    c->pid = static_cast<std::uint32_t>(getpid());
    c->last_frame = l.frame;
    c->tcp = std::make_unique<TcpStation>(l.frame);
    c->peer = Peer{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
    int raw = fd.get();
    c->fd = std::move(fd);
    watch(raw, EPOLLIN);
    clients_[raw] = std::move(c);
  }
}

void Hub::on_tcp_readable(Client& c) {
  int fd = c.fd.get();
  std::array<std::uint8_t, TCP_READ_CHUNK> buf{};
  for (;;) {
    Nanos now = monotonic_now();
    Nanos limit = TCP_AHEAD_CHARS * c.tcp->frame().char_time();
    if (Nanos ahead = c.tcp->ahead(now); ahead > limit) {
      c.paused = true;
      c.resume_at = now + (ahead - limit);
      rewatch(c);
      return;
    }
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return drop(fd);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); i++) relay(c, c.tcp->stamp(buf[i], now));
  }
}

Nanos Hub::service_tcp(Client& c, Nanos now) {
  if (c.paused && now >= c.resume_at) {
    c.paused = false;
    rewatch(c);
  }
  c.tcp->take_due(now + TCP_WAKE_LEAD, c.tcp_unsent);
  if (c.tcp_unsent.size() > MAX_TCP_UNSENT) c.tcp_unsent.erase(0, c.tcp_unsent.size() - MAX_TCP_UNSENT);
  if (!c.tcp_unsent.empty() && !c.waiting_to_write) {
    ssize_t n = ::send(c.fd.get(), c.tcp_unsent.data(), c.tcp_unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) c.tcp_unsent.erase(0, static_cast<std::size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      drop(c.fd.get());
      return NEVER;
    }
    if (!c.tcp_unsent.empty()) {
      c.waiting_to_write = true;
      rewatch(c);
    }
  }
  auto due = c.tcp->next_due();
  Nanos next = due ? std::max(*due, TCP_WAKE_LEAD) - TCP_WAKE_LEAD : NEVER;
  return c.paused ? std::min(next, c.resume_at) : next;
}

void Hub::on_hello(Client& c, const Received& r) {
  auto hello = r.first<Hello>();
  if (!hello || hello->version != PROTOCOL_VERSION) {
    refuse(c.fd.get(),
           concat({"this hub speaks bus protocol ", std::to_string(PROTOCOL_VERSION), "; rebuild the older side"}));
    drop(c.fd.get());
    return;
  }
  c.greeted = true;
  c.kind = hello->kind;
  c.com = hello->com;
  c.echo = hello->echo != 0;
  if (c.kind == ClientKind::query) {
    send_roster(c);
    drop(c.fd.get());
    return;
  }
  Message m(MsgType::welcome);
  m.add(Welcome{static_cast<std::uint32_t>(getpid())});
  m.set_count(1);
  send_message(c.fd.get(), m);
}

void Hub::send_roster(Client& c) {
  Message m(MsgType::roster);
  RosterHeader h{static_cast<std::uint32_t>(getpid()), 0, relayed_, collisions_};
  std::vector<RosterEntry> entries;
  for (const auto& [fd, other] : clients_) {
    if (!other->listens()) continue;
    entries.push_back(RosterEntry{other->pid, other->kind, other->com, other->echo,
                                  other->last_frame.lcr, other->last_frame.divisor, 0,
                                  other->chars_sent, other->peer});
  }
  h.clients = static_cast<std::uint32_t>(entries.size());
  m.add(h);
  for (const auto& e : entries) m.add(e);
  m.set_count(h.clients);
  send_message(c.fd.get(), m);
}

void Hub::on_readable(Client& c) {
  int fd = c.fd.get();
  for (;;) {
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
    if (in_.type() != MsgType::chars || c.kind != ClientKind::station) continue;
    for (const CharRecord& rec : in_.records<CharRecord>()) relay(c, rec);
  }
}

void Hub::relay(Client& sender, CharRecord rec) {
  if (rec.divisor == 0) return;
  rec.id = next_id_++;
  rec.sender_pid = sender.pid;
  rec.com = sender.com;
  rec.flags = 0;
  rec.peer = sender.peer;
  sender.last_frame = rec.frame();
  sender.chars_sent++;
  relayed_++;
  int sfd = sender.fd.get();
  if (conversation_[0] != sfd) conversation_ = {sfd, conversation_[0]};
  detect_collision(rec, sfd);
  recent_.push_back({rec, sfd});
  Nanos now = monotonic_now();
  for (auto& [fd, c] : clients_) {
    if (!c->hears(sfd, sender.echo)) continue;
    if (c->tcp) {
      c->tcp->hear(rec);
    } else {
      queue(*c, rec, now);
    }
  }
}

void Hub::detect_collision(CharRecord& rec, int sender_fd) {
  recent_.erase(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(expired(recent_, rec.start)));
  Overlaps o = find_overlaps(recent_, rec, sender_fd);
  for (std::size_t i : o.newly) {
    RecentChar& r = recent_[i];
    r.rec.flags |= CHAR_GARBLED;
    collisions_++;
    garble_delivered(r.rec, r.sender);
  }
  if (o.garbled) {
    rec.flags |= CHAR_GARBLED;
    collisions_++;
  }
}

// The character went out clean to some listeners before its collision was known.
// Relay latency is well below a character time, so the notice still reaches them
// before the character shows.
void Hub::garble_delivered(const CharRecord& rec, int sender_fd) {
  auto sender = clients_.find(sender_fd);
  bool echo = sender != clients_.end() && sender->second->echo;
  for (auto& [fd, c] : clients_) {
    if (!c->hears(sender_fd, echo)) continue;
    if (c->tcp) {
      c->tcp->garble(rec.id);
      continue;
    }
    auto queued = std::find_if(c->outbox.rbegin(), c->outbox.rend(),
                               [&](const CharRecord& q) { return q.id == rec.id; });
    if (queued != c->outbox.rend()) {
      queued->flags |= CHAR_GARBLED;
    } else {
      c->garbles.push_back(rec.id);
    }
  }
}

void Hub::queue(Client& c, const CharRecord& rec, Nanos now) {
  if (c.outbox.empty()) c.first_queued = now;
  if (c.outbox.size() >= MAX_OUTBOX) {
    c.outbox.erase(c.outbox.begin());
    c.dropped++;
  }
  c.outbox.push_back(rec);
  if (is_line_end(rec)) c.has_line_end = true;
  c.quiet_at = std::max(c.quiet_at, rec.end() + rec.frame().char_time());
}

Backlog Hub::backlog(const Client& c) const {
  int fd = c.fd.get();
  return Backlog{c.kind == ClientKind::monitor,
                 fd == conversation_[0] || fd == conversation_[1],
                 c.waiting_to_write,
                 !c.garbles.empty(),
                 c.outbox.size(),
                 c.first_queued,
                 c.outbox.empty() ? 0 : c.outbox.back().end(),
                 c.quiet_at,
                 c.has_line_end,
                 c.last_flush};
}

// A batched station gets whole lines only, so it never waits (counting status
// reads) for the rest of a line that sits here.
void Hub::flush(Client& c, bool whole_lines) {
  int fd = c.fd.get();
  if (!c.garbles.empty()) {
    Message m(MsgType::garble);
    for (std::uint32_t id : c.garbles) m.add(id);
    m.set_count(static_cast<std::uint32_t>(c.garbles.size()));
    SendResult r = send_message(fd, m);
    if (r == SendResult::closed) return drop(fd);
    if (r == SendResult::sent) c.garbles.clear();
  }
  std::size_t count = deliverable(c.outbox, whole_lines);
  std::size_t sent = 0;
  while (sent < count) {
    std::size_t n = std::min(MAX_RECORDS, count - sent);
    Message m(MsgType::chars);
    for (std::size_t i = 0; i < n; i++) m.add(c.outbox[sent + i]);
    m.set_count(static_cast<std::uint32_t>(n));
    SendResult r = send_message(fd, m);
    if (r == SendResult::closed) return drop(fd);
    if (r == SendResult::full) {
      c.waiting_to_write = true;
      rewatch(c);
      break;
    }
    sent += n;
  }
  c.outbox.erase(c.outbox.begin(), c.outbox.begin() + static_cast<std::ptrdiff_t>(sent));
  c.last_flush = monotonic_now();
  if (c.outbox.empty()) {
    c.has_line_end = false;
    c.quiet_at = 0;
  } else {
    c.first_queued = c.last_flush;
    c.has_line_end = std::any_of(c.outbox.begin(), c.outbox.end(), is_line_end);
  }
}

void Hub::drop(int fd) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  for (int& f : conversation_) {
    if (f == fd) f = -1;
  }
  clients_.erase(fd);
  // Its characters stay in recent_: they were on the line and can still collide.
  for (RecentChar& r : recent_) {
    if (r.sender == fd) r.sender = -1;
  }
}

std::size_t Hub::users() const {
  return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [](const auto& kv) {
    return kv.second->kind != ClientKind::query;
  }));
}

void Hub::after_events() {
  Nanos now = monotonic_now();
  Nanos next = NEVER;
  std::vector<int>& fds = scratch_fds_;
  fds.clear();
  std::size_t stations = 0;
  for (const auto& [fd, c] : clients_) {
    fds.push_back(fd);
    if (c->listens() && c->kind == ClientKind::station) stations++;
  }
  for (int fd : fds) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) continue;
    Client& c = *it->second;
    if (c.tcp) {
      next = std::min(next, service_tcp(c, now));
      continue;
    }
    if (Backlog b = backlog(c); flush_deadline(b, stations) <= now) flush(c, batched(b, stations));
    it = clients_.find(fd);
    if (it != clients_.end()) next = std::min(next, flush_deadline(backlog(*it->second), stations));
  }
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
    for (int i = 0; i < n; i++) {
      int fd = events[static_cast<std::size_t>(i)].data.fd;
      std::uint32_t what = events[static_cast<std::size_t>(i)].events;
      auto tcp_listener = std::find_if(tcp_listeners_.begin(), tcp_listeners_.end(),
                                       [&](const TcpListener& l) { return l.fd.get() == fd; });
      if (fd == listener_.get()) {
        accept_clients();
      } else if (tcp_listener != tcp_listeners_.end()) {
        accept_tcp(*tcp_listener);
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
        }
        if (c.tcp && (what & (EPOLLHUP | EPOLLERR))) {
          drop(fd);  // reset, or gone both ways: nothing more to read or write
        } else if (c.tcp && (what & EPOLLIN)) {
          on_tcp_readable(c);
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

}  // namespace

int run_hub(UniqueFd listener, const HubOptions& options, std::vector<TcpListener> tcp) {
  Hub hub(std::move(listener), options, std::move(tcp));
  return hub.run();
}

Result<Done> spawn_hub(UniqueFd listener, const HubOptions& options) {
  return spawn_daemon(std::move(listener), [&options](UniqueFd l) { return run_hub(std::move(l), options); });
}

}  // namespace rs485::bus
