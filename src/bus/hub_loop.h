// Inside the hub: what it keeps per client and the loop that serves them. The
// loop's parts live in hub.cpp (clients and lifetime), hub_relay.cpp (characters
// from senders to listeners) and hub_tcp.cpp (TCP byte-stream stations).
#ifndef RS485_BUS_HUB_LOOP_H
#define RS485_BUS_HUB_LOOP_H

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus/collision.h"
#include "bus/delivery.h"
#include "bus/hub_lifecycle.h"
#include "bus/protocol.h"
#include "bus/tcp_station.h"
#include "common/unique_fd.h"

namespace rs485::bus {

struct Client {
  UniqueFd fd;
  bool greeted = false;
  ClientKind kind = ClientKind::station;
  std::uint32_t pid = 0;
  std::uint8_t com = 0;
  bool echo = false;
  Frame last_frame{0, 0};
  std::uint64_t chars_sent = 0;
  std::string name;  // a pty station's link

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
  // A pty station's name and rate; names go to every monitor, now and as each joins.
  void on_pty_message(Client& c, const Received& r);
  void send_names(int fd);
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

}  // namespace rs485::bus

#endif
