// What the hub keeps for each client: the queue of one that hears the line, the
// answer a query takes, the line side of a byte-stream station.
#ifndef RS485_HUB_CLIENT_H
#define RS485_HUB_CLIENT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/frame.h"
#include "common/unique_fd.h"
#include "hub/delivery.h"
#include "wire/protocol.h"
#include "wire/tcp_station.h"

namespace rs485::bus {

// A character as it goes into listeners' queues.
struct Queued {
  CharRecord rec;
  Nanos now;       // hub time it came in
  Nanos end;       // of its stop bit
  Nanos quiet_at;  // a character time after that
  bool line_end;
  static Queued of(const CharRecord& rec, Nanos now);
};

// What a run of characters going into a queue together tells about it.
struct Piece {
  std::size_t count = 0;
  Nanos first_now = 0;  // hub time the first came in
  Nanos last_end = 0;   // of the last one's stop bit
  Nanos quiet_at = 0;   // the latest of theirs
  bool line_end = false;

  // One more character, after those taken before.
  void add(const Queued& q) {
    if (count++ == 0) first_now = q.now;
    last_end = q.end;
    quiet_at = std::max(quiet_at, q.quiet_at);
    line_end = line_end || q.line_end;
  }
};

// A client that hears the line through the protocol. A monitor's queue is its own
// (it sees the line itself, not as stations hear it); a station's is the part of
// the hub's log after `cursor` that it hears.
struct Hearing {
  // What the loop reads of every listener each turn comes first, on one cache line.
  std::uint64_t cursor = 0;
  std::size_t queued = 0;              // characters waiting for it, either way
  Nanos first_queued = 0;              // hub time the oldest queued character came in
  Nanos quiet_at = 0;                  // stamp by which the sender has gone quiet
  Nanos newest_end = 0;                // stop bit end of the newest queued character
  Nanos last_flush = 0;
  bool has_line_end = false;
  bool mid_line = false;  // what it was sent last ends in the middle of a line
  std::vector<std::uint32_t> garbles;  // ids already delivered that collided since
  std::vector<CharRecord> outbox;

  // What the queue is told of `piece`, just gone into it.
  void took(const Piece& piece) {
    newest_end = piece.last_end;
    if (piece.line_end) has_line_end = true;
    quiet_at = std::max(quiet_at, piece.quiet_at);
  }
};

// A query's answer, in as many messages as it takes, sent as its socket takes
// them; the client is hung up on once it has them all, or at `until`.
struct Answering {
  std::vector<Message> messages;
  std::size_t sent = 0;
  Nanos until = 0;
};

// A TCP station, or one that came through the StreamDoor (packets, not a TCP
// socket): the hub plays its line side; what it has not yet been sent, and whether
// reading from it waits (until resume_at) for the line to catch up.
struct Streaming {
  Streaming(const Frame& frame, const Peer& from, bool packet_socket, Nanos now)
      : line(frame), peer(from), packets(packet_socket), last_active(now) {}
  TcpStation line;
  Peer peer;
  bool packets;
  std::string unsent;
  bool paused = false;
  Nanos resume_at = 0;
  std::basic_string<std::uint8_t> unstamped;  // read from a packet, not yet on the line
  bool peer_done = false;                     // it shut down its sending side
  Nanos last_active;                          // hub time it last sent or was sent a byte
};

struct Client {
  // What the loop reads of every client each turn comes first; the rest after.
  UniqueFd fd;
  bool greeted = false;
  ClientKind kind = ClientKind::station;
  bool echo = false;
  bool waiting_to_write = false;      // the socket was full: EPOLLOUT is on
  std::int32_t address = NO_ADDRESS;  // the station program's, as it said
  std::uint32_t slot = 0;             // its tick in the round of batches
  // Until it greets, a socket's client hears; a query then takes its answer. A
  // byte-stream station's side is large and rare, so it lives apart: the variant's
  // tag then lies beside the rest of what the loop reads.
  std::variant<Hearing, Answering, std::unique_ptr<Streaming>> side;
  std::uint32_t pid = 0;
  std::uint8_t com = 0;
  Label label;
  Frame last_frame{0, 0};
  std::uint64_t chars_sent = 0;
  Nanos line_free = 0;                // end of the last character it sent
  std::string name;                   // a pty station's link
  LineHead head;                      // of the line it is sending
  std::uint64_t dropped = 0;          // characters lost to or from it
  std::uint64_t lost = 0;             // characters it lost itself, as it said

  Hearing& hearing() { return std::get<Hearing>(side); }
  const Hearing& hearing() const { return std::get<Hearing>(side); }
  Answering& answering() { return std::get<Answering>(side); }
  Streaming* streaming() {
    auto* s = std::get_if<std::unique_ptr<Streaming>>(&side);
    return s != nullptr ? s->get() : nullptr;
  }
  const Streaming* streaming() const { return const_cast<Client*>(this)->streaming(); }
  Peer peer() const { return streaming() != nullptr ? streaming()->peer : Peer{}; }

  // Puts characters of its own on the line through the protocol.
  bool sends() const { return sends_chars(kind); }
  // Its queue is in the hub's log.
  bool on_log() const { return kind != ClientKind::monitor && std::holds_alternative<Hearing>(side); }
  bool listens() const { return greeted && kind != ClientKind::query && kind != ClientKind::control; }
  bool hears(int sender_fd, bool sender_echo) const {
    return listens() && (fd.get() != sender_fd || sender_echo);
  }
};

}  // namespace rs485::bus

#endif
