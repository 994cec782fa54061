// The hub of one bus: a single-threaded epoll loop that takes each character from
// the station that sent it and hands it to everyone else on the bus, marking the
// ones that overlapped in time with another sender's. Its parts: hub.cpp (the loop
// and its lifetime), hub_accept.cpp (clients coming in or turned away),
// hub_messages.cpp (what protocol clients say and are told), hub_relay.cpp
// (characters from senders to listeners), hub_tcp.cpp (byte-stream stations) and
// hub_fault.cpp (injected faults).
#ifndef RS485_HUB_HUB_H
#define RS485_HUB_HUB_H

#include <netinet/in.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/frame.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "hub/client.h"
#include "hub/client_table.h"
#include "hub/delivery.h"
#include "hub/diagnostics.h"
#include "hub/fault.h"
#include "hub/hub_lifecycle.h"
#include "hub/line_log.h"
#include "wire/collision.h"
#include "wire/protocol.h"
#include "wire/stream_door.h"
#include "wire/tcp_listener.h"

namespace rs485::bus {

// After the last client has gone, an auto-started hub waits this long for another
// before it exits, so a station restarted at once finds the bus still there.
constexpr Nanos HUB_GRACE = 1'500'000'000;

// Runs the hub on a listening socket until SIGINT or SIGTERM, or (exit_when_unused)
// until it has been unused for HUB_GRACE. Every peer that connects to one of the
// `tcp` listeners, or comes through `door`, is a station of its own. Returns an
// exit status.
int run_hub(UniqueFd listener, const HubOptions& options, std::vector<TcpListener> tcp = {},
            std::shared_ptr<StreamDoor> door = {});

// Clients taken from one listener in one loop turn.
constexpr int ACCEPTS_PER_TURN = 16;

// The sender of what the hub's fault pseudo-station puts on the line.
constexpr int FAULT_SENDER = -2;
std::uint64_t fresh_fault_seed();

class Hub {
 public:
  Hub(UniqueFd listener, const HubOptions& options, std::vector<TcpListener> tcp,
      std::shared_ptr<StreamDoor> door)
      : listener_(std::move(listener)),
        options_(options),
        tcp_listeners_(std::move(tcp)),
        door_(std::move(door)),
        socket_(options.dir, options.name),
        faults_(fresh_fault_seed()),
        diagnostics_("rs485bus: bus '" + options.name + "': ") {}
  int run();

 private:
  bool setup();
  void accept_clients();
  void accept_tcp(const TcpListener& l);
  void accept_streams();
  // A TCP station's Client, or none past --tcp-max.
  std::unique_ptr<Client> tcp_client(const Peer& peer, const Frame& frame, bool packets);
  void add_client(UniqueFd fd, std::unique_ptr<Client> c);
  // One packet from a station that came through the door.
  void on_stream_readable(Client& c, Nanos now);
  // How many more bytes `c` may have stamped now; 0 when it read too far ahead of
  // the line and now waits.
  std::size_t room_ahead(Client& c, Nanos now);
  // When a TCP peer has been quiet long enough to be hung up on (NEVER: not yet due).
  Nanos quiet_deadline(const Client& c) const;
  void say_idle(const Client& c);
  // True when `c` is still there.
  bool stamp_all(Client& c, std::span<const std::uint8_t> bytes, Nanos now);
  // One read from a byte-stream peer: the bytes read, or 0 when this turn is over for
  // it (nothing waiting, done sending, or gone: then it is dropped).
  std::size_t read_peer(Client& c, Nanos now, std::span<std::uint8_t> buf);
  // The next client waiting on `listener`, or none; out of descriptors, the
  // newcomer is hung up on at once.
  UniqueFd accept_one(int listener, sockaddr_in* addr);
  void out_of_descriptors(int listener);
  void resume_accepting(Nanos now);
  void on_tcp_readable(Client& c, Nanos now);
  std::size_t tcp_clients() const;
  // Hands a TCP peer what its receiver has taken in; returns when next to look.
  Nanos service_tcp(Client& c, Nanos now);
  void refuse(UniqueFd fd, std::string_view why);
  Nanos close_refused(Nanos now);
  void on_readable(Client& c);
  void on_hello(Client& c, const Received& r);
  void send_roster(Client& c);
  // Sends what the socket takes of a query's answer; drops the client when done.
  void send_answer(Client& c);
  // A pty station's name and rate; names go to every monitor, now and as each joins.
  void on_pty_message(Client& c, const Received& r);
  std::vector<Message> name_messages() const;  // one per pty station
  void send_names(Client& monitor);
  // The entry point for a character from any kind of station, so other transports
  // (a raw byte stream stamped on arrival) can feed the same line.
  // False when the record was nothing a UART sends and its sender has been dropped.
  bool relay(Client& sender, CharRecord rec);
  void hang_up(Client& c, std::string_view why);
  // Every listener of `sender_fd` gets `rec`; stations only `to_stations`, and as
  // late as the faults say.
  void hand_out(const CharRecord& rec, int sender_fd, bool sender_echo, bool to_stations);
  void on_fault(Client& c, const Received& r);
  // Puts on the line what the fault pseudo-station sends by `now`; returns when next.
  Nanos inject_due(Nanos now);
  void inject(CharRecord rec);
  void detect_collision(CharRecord& rec, int sender_fd);
  void garble_delivered(const CharRecord& rec, int sender_fd);
  void queue(Client& listener, const Queued& q);
  // Characters in from senders, handed to listeners together at the end of the
  // message: on a big bus each listener's outbox is then touched once a message,
  // not once a character.
  struct Outgoing {
    Queued on_line, as_heard;
    int sender_fd;
    bool sender_echo;
    bool to_stations;
  };
  void hand_out_pending();
  void queue(Client& listener, std::span<const CharRecord> recs, const Piece& piece);
  // `count` more characters for a station in the log.
  void queue_logged(Client& listener, std::size_t count, const Piece& piece);
  // The characters waiting for `c`, in runs that lie together (in the log for a
  // station, in its outbox otherwise), and where in them the next message starts.
  struct RunCursor {
    std::size_t run = 0;
    std::size_t offset = 0;
  };
  std::span<const std::span<const CharRecord>> waiting(const Client& c);
  SendResult send_runs(int fd, RunCursor from, std::size_t n);
  RunCursor advance(RunCursor at, std::size_t n) const;
  const CharRecord& last_before(RunCursor at) const;
  void consume(Client& c, RunCursor at, std::size_t sent);
  // Drops what every station has been sent.
  void trim_log();
  Outgoing* pending(std::uint32_t id);  // the one not handed out yet, if any
  Backlog backlog(const Client& c) const;
  void flush(Client& c, bool whole_lines);
  void drop(int fd);
  void after_events();
  // Clients other than queries, and stations (on the line, sending), counted
  // again only once someone has come, gone or greeted.
  void count_clients();
  std::size_t users();
  bool try_exit();
  // False when epoll would not take it: the descriptor is not watched as asked.
  [[nodiscard]] bool watch(int fd, std::uint32_t events, bool modify = false);
  // A client epoll will not watch as it now needs goes at the end of the turn.
  void rewatch(const Client& c);

  UniqueFd listener_;
  HubOptions options_;
  std::vector<TcpListener> tcp_listeners_;
  std::shared_ptr<StreamDoor> door_;  // may be empty
  UniqueFd epoll_, timer_, signals_;
  ServedSocket socket_;
  ClientTable clients_;
  RecentLine recent_;
  std::array<int, 2> conversation_{-1, -1};
  std::int32_t addressed_ = NO_ADDRESS;  // the station the line being sent names
  bool line_settled_ = true;             // addressed_ is that of the line being sent
  std::uint32_t next_slot_ = 0;
  std::uint32_t next_id_ = 1;
  std::uint64_t relayed_ = 0;
  std::uint64_t collisions_ = 0;
  Nanos unused_since_ = 0;
  Nanos exit_at_ = NEVER;
  Nanos armed_ = NEVER;
  bool stop_ = false;
  Received in_;
  struct Refused {
    UniqueFd fd;
    Nanos until;
  };
  std::vector<Refused> refused_;  // told why, waiting for the peer to go
  std::vector<int> scratch_fds_;
  bool counts_stale_ = true;
  std::size_t users_ = 0;
  std::size_t stations_ = 0;
  std::uint64_t trimmed_at_ = 0;  // the log's end when it was last trimmed
  std::vector<int> unwatchable_;  // clients rewatch could not watch, dropped after the turn
  bool timer_unset_ = false;      // the timer would not take its time: the loop polls instead
  LineLog log_;
  std::vector<std::span<const CharRecord>> runs_;  // waiting()'s runs of a client's queue
  std::vector<std::uint64_t> runs_at_;             // and where each begins in the log
  std::vector<std::span<const CharRecord>> pieces_;  // of one message
  FaultInjector faults_;
  std::vector<CharRecord> injected_;
  std::vector<Outgoing> pending_;
  UniqueFd spare_fd_;               // given up to take in and turn away a client
  bool said_out_of_fds_ = false;
  Nanos accept_paused_until_ = 0;   // 0: accepting
  Diagnostics diagnostics_;
};

}  // namespace rs485::bus

#endif
