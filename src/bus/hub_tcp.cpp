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
#include <cstdio>

namespace rs485::bus {

namespace {

// A TCP peer may write faster than its line rate; the hub reads from it only while
// what it has stamped runs at most this many characters ahead of real time, so a
// burst waits in the socket (and then in the peer) as in a UART's transmit FIFO.
constexpr Nanos TCP_AHEAD_CHARS = 64;
constexpr std::size_t TCP_READ_CHUNK = 16;
// Read from one peer in one loop turn, so many peers writing at once take turns.
constexpr std::size_t TCP_TURN_BYTES = 32;
// What a TCP peer has not read yet, past which the oldest bytes are lost.
constexpr std::size_t MAX_TCP_UNSENT = 65536;
// Waking at a time costs the hub tens of microseconds; a TCP peer's bytes are taken
// this much before they come due, so they reach it about when they do.
constexpr Nanos TCP_WAKE_LEAD = 30 * MICROSECOND;

}  // namespace

void Hub::accept_tcp(const TcpListener& l) {
  for (int i = 0; i < ACCEPTS_PER_TURN; i++) {
    sockaddr_in addr{};
    UniqueFd fd = accept_one(l.fd.get(), &addr);
    if (!fd) return;
    Peer peer{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
    if (tcp_clients() >= options_.tcp_max) {
      // Counted, and said when the count reaches 1, 2, 4, 8 ...: a flood of
      // connections cannot flood the log.
      tcp_refused_++;
      if ((tcp_refused_ & (tcp_refused_ - 1)) == 0) {
        std::fprintf(stderr, "rs485bus: bus '%s': turned tcp %s away: %zu tcp stations already (--tcp-max); %llu turned away so far\n",
                     options_.name.c_str(), peer.text().c_str(), options_.tcp_max,
                     static_cast<unsigned long long>(tcp_refused_));
      }
      continue;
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
    c->peer = peer;
    int raw = fd.get();
    c->fd = std::move(fd);
    watch(raw, EPOLLIN);
    clients_[raw] = std::move(c);
  }
}

std::size_t Hub::tcp_clients() const {
  return static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const auto& kv) { return kv.second->tcp != nullptr; }));
}

// `now` is the loop turn's: read afresh for each chunk, a peer whose relaying takes
// longer than its characters last would never be found ahead and never left.
void Hub::on_tcp_readable(Client& c, Nanos now) {
  int fd = c.fd.get();
  std::array<std::uint8_t, TCP_READ_CHUNK> buf{};
  for (std::size_t taken = 0; taken < TCP_TURN_BYTES;) {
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
    taken += static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); i++) {
      if (!relay(c, c.tcp->stamp(buf[i], now))) return;
    }
  }
}

Nanos Hub::service_tcp(Client& c, Nanos now) {
  if (c.paused && now >= c.resume_at) {
    c.paused = false;
    rewatch(c);
  }
  c.tcp->take_due(now + TCP_WAKE_LEAD, c.tcp_unsent);
  if (std::size_t excess = c.tcp_unsent.size() - std::min(c.tcp_unsent.size(), MAX_TCP_UNSENT)) {
    c.tcp_unsent.erase(0, excess);
    c.dropped += excess;
  }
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
