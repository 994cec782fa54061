// What protocol clients say and are told: the greeting, pty stations' names and
// frames, the roster a query takes, and characters in from senders.
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "hub/hub.h"
#include "wire/concat.h"

namespace rs485::bus {

namespace {

// One message per client and loop turn: epoll reports the socket again while more
// wait, so no read finds it empty, and a client that never stops sending cannot keep
// the hub from the others, its timer or a signal.
constexpr int MESSAGES_PER_TURN = 1;
// A query that does not take its answer within this is hung up on.
constexpr Nanos ANSWER_LIMIT = 10 * SECOND;

std::uint32_t saturated(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

// What `list` shows of one client: a field added here reaches the roster.
RosterEntry roster_entry(const Client& c) {
  return RosterEntry{c.pid,      c.kind,           c.com,      c.echo,  c.last_frame.lcr,
                     c.last_frame.divisor, saturated(c.dropped), c.chars_sent, c.peer(), c.label,
                     c.address, saturated(c.lost)};
}

// Who `c` is for a monitor, when it is a station of ours.
std::optional<Message> sender_message(const Client& c) {
  if (!c.greeted || c.kind != ClientKind::station || c.address == NO_ADDRESS) return std::nullopt;
  SenderRecord who;
  who.pid = c.pid;
  who.com = c.com;
  who.address = c.address;
  Message m(MsgType::sender);
  m.add(who);
  m.set_count(1);
  return m;
}

}  // namespace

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
  counts_stale_ = true;
  c.com = hello->com;
  c.echo = hello->echo != 0;
  c.label = hello->label;
  c.address = hello->address;
  c.slot = next_slot_++;
  c.hearing().cursor = log_.end();  // it hears what is sent from now on
  if (c.kind == ClientKind::query) {
    c.side.emplace<Answering>();
    return send_roster(c);
  }
  Message m(MsgType::welcome);
  m.add(Welcome{static_cast<std::uint32_t>(getpid())});
  m.set_count(1);
  // The first message on a new socket: it fails only for a client already gone.
  if (send_message(c.fd.get(), m) != SendResult::sent) return drop(c.fd.get());
  if (c.kind == ClientKind::monitor) return send_names(c);
  if (auto who = sender_message(c)) {
    // A monitor that cannot take it shows the station by pid and COM; one gone is dropped on its hang-up.
    for (const auto& [fd, other] : clients_) {
      if (other->kind == ClientKind::monitor && other->greeted) send_message(fd, *who);
    }
  }
}

std::vector<Message> Hub::name_messages() const {
  std::vector<Message> names;
  for (const auto& [fd, c] : clients_) {
    if (!c->name.empty()) names.push_back(name_message(NameRecord{c->pid, c->com}, c->name));
  }
  return names;
}

// A monitor too far behind to take a name shows that link or station by its pid and COM.
void Hub::send_names(Client& monitor) {
  int fd = monitor.fd.get();
  for (const Message& m : name_messages()) {
    if (send_message(fd, m) == SendResult::closed) return drop(fd);
  }
  for (const auto& [other_fd, c] : clients_) {
    auto who = sender_message(*c);
    if (who && send_message(fd, *who) == SendResult::closed) return drop(fd);
  }
}

void Hub::on_pty_message(Client& c, const Received& r) {
  if (r.type() == MsgType::frame) {
    if (auto f = r.first<FrameRecord>(); f && f->divisor != 0) c.last_frame = Frame{f->divisor, f->lcr};
    return;
  }
  c.name = r.text(sizeof(NameRecord));
  Message m = name_message(NameRecord{c.pid, c.com}, c.name);
  // A monitor that cannot take it shows the link by pid and COM; one gone is dropped on its hang-up.
  for (const auto& [fd, other] : clients_) {
    if (other->kind == ClientKind::monitor && other->greeted) send_message(fd, m);
  }
}

// The names of pty stations, the header, then the entries: a socket holds only a
// few messages, so a big bus's roster goes out as the client reads it.
void Hub::send_roster(Client& c) {
  Answering& a = c.answering();
  a.messages = name_messages();
  std::vector<RosterEntry> entries;
  for (const auto& [fd, other] : clients_) {
    if (other->listens()) entries.push_back(roster_entry(*other));
  }
  RosterHeader h{static_cast<std::uint32_t>(getpid()), static_cast<std::uint32_t>(entries.size()), relayed_,
                 collisions_, faults_.status(monotonic_now())};
  Message head(MsgType::roster);
  head.add(h);
  head.set_count(1);
  a.messages.push_back(std::move(head));
  for (std::size_t at = 0; at < entries.size(); at += ROSTER_ENTRIES_PER_MESSAGE) {
    Message m(MsgType::roster_entries);
    m.add_all(std::span<const RosterEntry>(entries).subspan(at, std::min(ROSTER_ENTRIES_PER_MESSAGE,
                                                                           entries.size() - at)));
    a.messages.push_back(std::move(m));
  }
  a.until = monotonic_now() + ANSWER_LIMIT;
  send_answer(c);
}

void Hub::send_answer(Client& c) {
  Answering& a = c.answering();
  int fd = c.fd.get();
  while (a.sent < a.messages.size()) {
    SendResult r = send_message(fd, a.messages[a.sent]);
    if (r == SendResult::closed) return drop(fd);
    if (r == SendResult::full) {
      c.waiting_to_write = true;
      rewatch(c);
      return;
    }
    a.sent++;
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
    if (in_.type() == MsgType::drain && c.kind == ClientKind::monitor) {
      flush(c, false);
      if (!clients_.count(fd)) return;
      // A socket too full for the rest says nothing: the monitor stops waiting soon.
      if (c.hearing().queued == 0 && c.hearing().garbles.empty()) (void)send_message(fd, Message(MsgType::drained));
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

}  // namespace rs485::bus
