#include "bus/hub.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "bus/client.h"
#include "bus/protocol.h"
#include "bus/runtime_dir.h"

namespace rs485::bus {

namespace {

constexpr Nanos NEVER = std::numeric_limits<Nanos>::max();

// Delivery. Waking a listener costs both processes a few microseconds, so handing
// every byte to every listener at once swamps a machine with a few dozen stations.
// The two stations in the current exchange (the last two distinct senders) get
// each character as soon as it is in; on a small bus everyone does. Other stations
// get batches, at a line end (CR), after IDLE_BATCH characters or once the sender
// has gone quiet, and no more often than the bus's share of WAKEUP_BUDGET allows.
// A batch arriving late does not overrun the receiver: the station's pacer reads
// it from when it came due, at the pace it crossed the wire, and then catches up.
constexpr std::size_t SMALL_BUS = 4;
constexpr std::size_t IDLE_BATCH = 64;  // longer than any line a station keeps
constexpr std::uint64_t WAKEUP_BUDGET = 20'000;  // deliveries per second to idle stations
// Batches for idle stations go out on this grid, so one hub wake-up serves many.
constexpr Nanos BATCH_TICK = 250 * MICROSECOND;
constexpr Nanos MAX_HOLD = 20 * MILLISECOND;
constexpr Nanos LINE_QUIET = 5 * MILLISECOND;
constexpr Nanos MONITOR_PERIOD = 20 * MILLISECOND;  // a monitor only prints lines
// A listener that stops reading loses its oldest characters past this.
constexpr std::size_t MAX_OUTBOX = 8192;
// How far apart in arrival two overlapping characters may come (station clocks
// run up to a millisecond ahead, the hub may be descheduled).
constexpr Nanos COLLISION_WINDOW = 50 * MILLISECOND;
constexpr Nanos EXIT_RETRY = 50 * MILLISECOND;
constexpr int LISTEN_BACKLOG = 256;
constexpr int MAX_EVENTS = 64;
constexpr std::uint8_t CR = 0x0D;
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

struct Recent {
  CharRecord rec;
  int sender_fd;
};

class Hub {
 public:
  Hub(UniqueFd listener, const HubOptions& options, std::vector<TcpListener> tcp)
      : listener_(std::move(listener)), options_(options), tcp_listeners_(std::move(tcp)) {}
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
  Nanos flush_deadline(const Client& c, std::size_t stations) const;
  bool batched(const Client& c, std::size_t stations) const;
  void flush(Client& c, bool whole_lines);
  void drop(int fd);
  void after_events();
  std::size_t users() const;
  bool try_exit();
  void remove_socket();
  void watch(int fd, std::uint32_t events, bool modify = false);
  void rewatch(const Client& c);

  UniqueFd listener_;
  HubOptions options_;
  std::vector<TcpListener> tcp_listeners_;
  UniqueFd epoll_, timer_, signals_;
  ino_t socket_inode_ = 0;
  std::map<int, std::unique_ptr<Client>> clients_;
  std::deque<Recent> recent_;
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

UniqueFd bind_listener(const std::filesystem::path& path, std::string& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) {
    error = "the socket path " + path.string() + " is too long for a Unix socket";
    return {};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  mode_t old = umask(077);
  bool bound = fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  umask(old);
  if (!bound || ::listen(fd.get(), LISTEN_BACKLOG) != 0) {
    error = "cannot listen on " + path.string() + ": " + std::strerror(errno);
    return {};
  }
  chmod(path.c_str(), open_folder_for_tests() ? 0666 : 0600);
  return fd;
}

}  // namespace

UniqueFd listen_bus(const std::filesystem::path& dir, std::string_view name, std::string& error) {
  BusPaths paths = bus_paths(dir, name);
  UniqueFd probe;
  switch (connect_socket(paths.socket, probe, error)) {
    case ConnectStatus::connected:
    case ConnectStatus::busy:
      error = "bus '" + std::string(name) + "' is already served";
      return {};
    case ConnectStatus::stale:
      // Nobody listens: a hub died without cleaning up. We hold the lock, so no
      // other hub is binding it right now.
      if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove the stale socket " + paths.socket.string() + ": " + std::strerror(errno);
        return {};
      }
      break;
    case ConnectStatus::absent:
      break;
    case ConnectStatus::failed: {
      // Something that is not a socket of ours, or one we may not use.
      struct stat st {};
      if (lstat(paths.socket.c_str(), &st) == 0) return {};
      break;
    }
  }
  error.clear();
  return bind_listener(paths.socket, error);
}

namespace {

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
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signals_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  ::signal(SIGPIPE, SIG_IGN);
  if (!epoll_ || !timer_ || !signals_) return false;
  watch(listener_.get(), EPOLLIN);
  watch(timer_.get(), EPOLLIN);
  watch(signals_.get(), EPOLLIN);
  for (const TcpListener& l : tcp_listeners_) watch(l.fd.get(), EPOLLIN);
  struct stat st {};
  if (stat(bus_paths(options_.dir, options_.name).socket.c_str(), &st) == 0) socket_inode_ = st.st_ino;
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
      refuse(fd.get(), "access refused: bus '" + options_.name + "' belongs to uid " +
                           std::to_string(geteuid()) + ", you are uid " + std::to_string(cred.uid));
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
    refuse(c.fd.get(), "this hub speaks bus protocol " + std::to_string(PROTOCOL_VERSION) +
                           "; rebuild the older side");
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
  while (!recent_.empty() && recent_.front().rec.end() + COLLISION_WINDOW < rec.start) recent_.pop_front();
  Nanos start = rec.start, end = rec.end();
  for (Recent& r : recent_) {
    if (r.sender_fd == sender_fd || r.rec.start >= end || start >= r.rec.end()) continue;
    if (!r.rec.garbled()) {
      r.rec.flags |= CHAR_GARBLED;
      collisions_++;
      garble_delivered(r.rec, r.sender_fd);
    }
    if (!rec.garbled()) {
      rec.flags |= CHAR_GARBLED;
      collisions_++;
    }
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
  if ((rec.byte & 0x7F) == CR) c.has_line_end = true;
  c.quiet_at = std::max(c.quiet_at, rec.end() + rec.frame().char_time());
}

Nanos Hub::flush_deadline(const Client& c, std::size_t stations) const {
  if (c.waiting_to_write) return NEVER;  // EPOLLOUT will tell
  if (!c.garbles.empty()) return 0;
  if (c.outbox.empty()) return NEVER;
  if (c.kind == ClientKind::monitor) return c.first_queued + MONITOR_PERIOD;
  if (!batched(c, stations)) return 0;
  // A whole line goes once its last stop bit has passed, so the listener finds
  // every character of it already due and reads them all in one wake-up.
  // The rest of a line waits until its sender has plainly stopped: a station handed
  // half a line would count status reads (and burn time) until the rest came.
  Nanos ready = std::max(c.quiet_at, c.outbox.back().end() + LINE_QUIET);
  if (c.has_line_end || c.outbox.size() >= IDLE_BATCH) ready = c.outbox.back().end();
  ready = std::min(ready, c.first_queued + MAX_HOLD);
  Nanos spacing = Nanos(stations) * SECOND / WAKEUP_BUDGET;
  Nanos at = std::max(ready, c.last_flush + spacing);
  return (at + BATCH_TICK - 1) / BATCH_TICK * BATCH_TICK;
}

bool Hub::batched(const Client& c, std::size_t stations) const {
  int fd = c.fd.get();
  return c.kind != ClientKind::monitor && stations > SMALL_BUS && fd != conversation_[0] &&
         fd != conversation_[1];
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
  std::size_t count = c.outbox.size();
  if (whole_lines && count < IDLE_BATCH) {
    auto cr = std::find_if(c.outbox.rbegin(), c.outbox.rend(),
                           [](const CharRecord& r) { return (r.byte & 0x7F) == CR; });
    if (cr != c.outbox.rend()) count = static_cast<std::size_t>(c.outbox.rend() - cr);
  }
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
    c.has_line_end = std::any_of(c.outbox.begin(), c.outbox.end(),
                                 [](const CharRecord& r) { return (r.byte & 0x7F) == CR; });
  }
}

void Hub::drop(int fd) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  for (int& f : conversation_) {
    if (f == fd) f = -1;
  }
  clients_.erase(fd);
  // Its characters stay in recent_: they were on the line and can still collide.
  for (Recent& r : recent_) {
    if (r.sender_fd == fd) r.sender_fd = -1;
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
    if (flush_deadline(c, stations) <= now) flush(c, batched(c, stations));
    it = clients_.find(fd);
    if (it != clients_.end()) next = std::min(next, flush_deadline(*it->second, stations));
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
  BusPaths paths = bus_paths(options_.dir, options_.name);
  auto lock = BusLock::take(paths.lock, BusLock::Mode::exclusive, false);
  if (!lock) {
    // With its folder gone no one can reach this hub again: nothing to hand over.
    std::error_code ec;
    if (!std::filesystem::exists(paths.socket, ec)) stop_ = true;
    return stop_;
  }
  accept_clients();
  if (users() > 0) return false;
  remove_socket();
  stop_ = true;
  return true;
}

// The socket is ours to remove only while it is still the one we bound.
void Hub::remove_socket() {
  struct stat st {};
  auto path = bus_paths(options_.dir, options_.name).socket;
  if (socket_inode_ != 0 && stat(path.c_str(), &st) == 0 && st.st_ino == socket_inode_) ::unlink(path.c_str());
  socket_inode_ = 0;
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
  if (socket_inode_ != 0) {
    // Stopped by a signal: under the lock, so a client connecting now either got
    // in before (and sees the hang-up) or finds no socket and starts a new hub.
    auto lock = BusLock::take(bus_paths(options_.dir, options_.name).lock, BusLock::Mode::exclusive);
    remove_socket();
  }
  return 0;
}

}  // namespace

int run_hub(UniqueFd listener, const HubOptions& options, std::vector<TcpListener> tcp) {
  Hub hub(std::move(listener), options, std::move(tcp));
  return hub.run();
}

bool spawn_hub(UniqueFd listener, const HubOptions& options, std::string& error) {
  pid_t child = fork();
  if (child < 0) {
    error = std::string("cannot fork the hub: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    setsid();
    if (fork() != 0) _exit(0);  // the grandchild is nobody's child: init reaps it
    // What the hub inherits from the station: only its socket, and no handlers.
    constexpr int LISTENER_FD = 3;
    constexpr int OUT_OF_THE_WAY = 10;
    int keep = fcntl(listener.release(), F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
    int null = ::open("/dev/null", O_RDWR);
    for (int std_fd = 0; std_fd <= 2; std_fd++) dup2(null, std_fd);
    dup2(keep, LISTENER_FD);
    close_range(LISTENER_FD + 1, ~0U, 0);
    for (int sig = 1; sig < NSIG; sig++) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir("/") != 0) _exit(1);
    prctl(PR_SET_NAME, "rs485-hub", 0, 0, 0);
    _exit(run_hub(UniqueFd(LISTENER_FD), options));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace rs485::bus
