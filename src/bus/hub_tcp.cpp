// TCP byte-stream stations: the hub plays their UART, pacing what the peer writes
// onto the line and writing it what the line carries as each character comes due.
#include "bus/hub_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace rs485::bus {

namespace {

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

}  // namespace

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

}  // namespace rs485::bus
