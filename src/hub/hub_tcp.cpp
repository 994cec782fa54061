// TCP byte-stream stations: the hub plays their UART, pacing what the peer writes
// onto the line and writing it what the line carries as each character comes due.
#include "hub/hub.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "wire/concat.h"

namespace rs485::bus {

namespace {

// A TCP peer may write faster than its line rate; the hub reads from it only while
// what it has stamped runs at most this many characters ahead of real time, so a
// burst waits in the socket (and then in the peer) as in a UART's transmit FIFO.
constexpr Nanos TCP_AHEAD_CHARS = 64;
// And never more than this: at 50 bit/s 64 characters are 12.8 s, and the hub's own
// check hangs up on a character stamped 5 s ahead. A read may run past the limit by
// a chunk, but no character it takes starts more than this again past it.
constexpr Nanos TCP_AHEAD_MAX = SECOND;
constexpr std::size_t TCP_READ_CHUNK = 16;
// Read from one peer in one loop turn, so many peers writing at once take turns.
constexpr std::size_t TCP_TURN_BYTES = 32;
// What a TCP peer has not read yet, past which the oldest bytes are lost.
constexpr std::size_t MAX_TCP_UNSENT = 65536;
// Waking at a time costs the hub tens of microseconds; a TCP peer's bytes are taken
// this much before they come due, so they reach it about when they do.
constexpr Nanos TCP_WAKE_LEAD = 30 * MICROSECOND;
// A peer that has shut down its sending side still hears the line until this long
// after its own last character or the last one it heard: an answer to what it sent
// starts within a master's time-out (60 ms for ours, a second for Modbus tools).
constexpr Nanos HALF_CLOSED_QUIET = 2 * SECOND;

}  // namespace

void Hub::accept_tcp(const TcpListener& l) {
  for (int i = 0; i < ACCEPTS_PER_TURN; i++) {
    sockaddr_in addr{};
    UniqueFd fd = accept_one(l.fd.get(), &addr);
    if (!fd) return;
    auto c = tcp_client(Peer{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)}, l.frame, false);
    if (!c) continue;
    // Each byte goes out as it comes due: no waiting for more to fill a segment.
    int on = 1;
    // Without it the bytes still go, only later.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    add_client(std::move(fd), std::move(c));
  }
}

// They start at the default frame until they set their own.
void Hub::accept_streams() {
  for (StreamArrival& a : door_->take()) {
    auto c = tcp_client(a.peer, Frame{DEFAULT_TCP_DIVISOR, UART_LCR_WLEN8}, true);
    if (!c) continue;
    add_client(std::move(a.fd), std::move(c));
  }
}

std::unique_ptr<Client> Hub::tcp_client(const Peer& peer, const Frame& frame, bool packets) {
  if (tcp_clients() >= options_.tcp_max) {
    // A flood of connections cannot flood the log.
    if (std::uint64_t n = diagnostics_.count(Notice::turned_away)) {
      diagnostics_.say(concat(
          {"turned tcp ", peer.text(), " away: ", std::to_string(options_.tcp_max),
           " tcp stations already (--tcp-max); ", std::to_string(n), " turned away so far"}));
    }
    return nullptr;
  }
  auto c = std::make_unique<Client>();
  c->greeted = true;
  c->kind = ClientKind::tcp;
  c->pid = static_cast<std::uint32_t>(getpid());
  c->last_frame = frame;
  c->side = std::make_unique<Streaming>(frame, peer, packets, monotonic_now());
  return c;
}

std::size_t Hub::tcp_clients() const {
  return static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const auto& kv) { return kv.second->streaming() != nullptr; }));
}

std::size_t Hub::room_ahead(Client& c, Nanos now) {
  Streaming& s = *c.streaming();
  Nanos char_time = s.line.frame().char_time();
  Nanos limit = std::min(TCP_AHEAD_CHARS * char_time, TCP_AHEAD_MAX);
  Nanos ahead = s.line.ahead(now);
  if (ahead <= limit) return static_cast<std::size_t>((limit + TCP_AHEAD_MAX - ahead) / char_time) + 1;
  s.paused = true;
  s.resume_at = now + (ahead - limit);
  rewatch(c);
  return 0;
}

bool Hub::stamp_all(Client& c, std::span<const std::uint8_t> bytes, Nanos now) {
  Streaming& s = *c.streaming();
  bool kept = true;
  for (std::uint8_t b : bytes) {
    if (!relay(c, s.line.stamp(b, now))) {
      kept = false;
      break;
    }
  }
  hand_out_pending();  // within the turn's budget for this peer
  return kept;
}

std::size_t Hub::read_peer(Client& c, Nanos now, std::span<std::uint8_t> buf) {
  Streaming& s = *c.streaming();
  for (;;) {
    ssize_t n = ::recv(c.fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      s.last_active = now;
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && !s.packets) {
      // Shut down for sending only, perhaps: it may still be waiting for an answer.
      // (The RFC 2217 side closes a client at its EOF: nothing reaches it after that.)
      s.peer_done = true;
      s.last_active = std::max(s.last_active, now);
      rewatch(c);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      drop(c.fd.get());
    }
    return 0;
  }
}

// `now` is the loop turn's: read afresh for each chunk, a peer whose relaying takes
// longer than its characters last would never be found ahead and never left.
void Hub::on_tcp_readable(Client& c, Nanos now) {
  std::array<std::uint8_t, TCP_READ_CHUNK> buf{};
  for (std::size_t taken = 0; taken < TCP_TURN_BYTES;) {
    std::size_t room = std::min(room_ahead(c, now), buf.size());
    if (room == 0) return;
    std::size_t n = read_peer(c, now, {buf.data(), room});
    if (n == 0) return;
    taken += n;
    if (!stamp_all(c, {buf.data(), n}, now)) return;
  }
}

// A frame packet changes the station's frame from the next byte on, as a UART
// reprogrammed between two characters. A packet is read whole; what the line cannot
// take yet of its bytes waits in `unstamped`, and no packet is read behind them.
void Hub::on_stream_readable(Client& c, Nanos now) {
  Streaming& s = *c.streaming();
  std::array<std::uint8_t, 1 + STREAM_PACKET_BYTES> buf{};
  for (std::size_t taken = 0; taken < TCP_TURN_BYTES;) {
    if (!s.unstamped.empty()) {
      std::size_t n = std::min(room_ahead(c, now), s.unstamped.size());
      if (n == 0) return;
      std::array<std::uint8_t, STREAM_PACKET_BYTES> some{};
      std::copy_n(s.unstamped.begin(), n, some.begin());
      s.unstamped.erase(0, n);
      taken += n;
      if (!stamp_all(c, {some.data(), n}, now)) return;
      continue;
    }
    std::size_t n = read_peer(c, now, buf);
    if (n == 0) return;
    std::span<const std::uint8_t> payload(buf.data() + 1, n - 1);
    if (buf[0] == static_cast<std::uint8_t>(StreamPacket::frame)) {
      if (auto f = stream_frame_of(payload)) {
        s.line.set_frame(*f);
        c.last_frame = *f;
      }
      continue;
    }
    s.unstamped.assign(payload.begin(), payload.end());
  }
}

Nanos Hub::service_tcp(Client& c, Nanos now) {
  Streaming& s = *c.streaming();
  if (s.paused && now >= s.resume_at) {
    s.paused = false;
    rewatch(c);
    // Bytes read and held wait for no more to arrive.
    if (!s.unstamped.empty()) {
      int fd = c.fd.get();
      on_stream_readable(c, now);
      if (!clients_.count(fd)) return NEVER;
    }
  }
  s.line.take_due(now + TCP_WAKE_LEAD, s.unsent);
  if (std::size_t excess = s.unsent.size() - std::min(s.unsent.size(), MAX_TCP_UNSENT)) {
    s.unsent.erase(0, excess);
    c.dropped += excess;
  }
  // A packet socket takes bounded packets; a TCP socket takes what fits.
  std::size_t most = s.packets ? STREAM_PEER_PACKET : s.unsent.size();
  while (!s.unsent.empty() && !c.waiting_to_write) {
    ssize_t n = ::send(c.fd.get(), s.unsent.data(), std::min(most, s.unsent.size()),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      s.unsent.erase(0, static_cast<std::size_t>(n));
      s.last_active = now;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      drop(c.fd.get());
      return NEVER;
    }
    if (n > 0 && s.packets) continue;
    if (!s.unsent.empty()) {
      c.waiting_to_write = true;
      rewatch(c);
    }
  }
  Nanos quiet = quiet_deadline(c);
  if (now >= quiet) {
    if (!s.peer_done) say_idle(c);
    drop(c.fd.get());
    return NEVER;
  }
  auto due = s.line.next_due();
  Nanos next = due ? std::max(*due, TCP_WAKE_LEAD) - TCP_WAKE_LEAD : NEVER;
  return std::min({next, s.paused ? s.resume_at : NEVER, quiet});
}

// Silent both ways: nothing read from it or written to it, and its own characters
// off the line.
Nanos Hub::quiet_deadline(const Client& c) const {
  const Streaming& s = *c.streaming();
  Nanos quiet_for = options_.tcp_idle != 0 ? options_.tcp_idle : NEVER;
  if (s.peer_done) quiet_for = std::min(quiet_for, HALF_CLOSED_QUIET);
  if (quiet_for == NEVER) return NEVER;
  return saturating_add(std::max(s.last_active, s.line.line_free()), quiet_for);
}

void Hub::say_idle(const Client& c) {
  if (std::uint64_t n = diagnostics_.count(Notice::idle)) {
    diagnostics_.say(concat({"hung up on tcp ", c.peer().text(), ": silent for ",
                             std::to_string(options_.tcp_idle / SECOND), " s (--tcp-idle); ",
                             std::to_string(n), " so far"}));
  }
}

}  // namespace rs485::bus
