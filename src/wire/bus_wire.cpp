/*
 * Carries a station's characters to and from the bus hub over one non-blocking socket. transmit()
 * queues stamped records and send_unsent() moves them out in batches; pump() reads the hub's
 * messages into the decoder, from which receive() takes characters once they are due. A lost or
 * refused connection drops the socket and sets a retry time, which transmit(), receive() and
 * pump() check. The name, the frame and the loss count each have a told flag, so send_news()
 * repeats them until the socket accepts them.
 */
#include "wire/bus_wire.h"

#include <unistd.h>

#include <algorithm>

#include "wire/client.h"
#include "wire/runtime_dir.h"

namespace rs485::bus {

BusWire::BusWire(BusAddress address, int com) : BusWire(std::move(address), com, Options{}) {}

BusWire::BusWire(BusAddress address, int com, Options options)
    : BusWire(std::move(address), com, options, Identity{}) {}

BusWire::BusWire(BusAddress address, int com, Options options, Identity identity)
    : address_(std::move(address)), com_(com), options_(options), identity_(std::move(identity)) {
  connect();
}

void BusWire::connect() {
  Hello hello;
  hello.pid = static_cast<std::uint32_t>(getpid());
  hello.kind = options_.bridge.empty() ? identity_.kind : ClientKind::bridge;
  hello.label = Label::of(options_.bridge);
  hello.address = options_.address;
  hello.com = static_cast<std::uint8_t>(com_);
  hello.echo = address_.echo ? 1 : 0;
  Connection c = connect_bus(address_.name, hello, options_.start_hub);
  note_news();
  if (c.status == ConnectStatus::connected) {
    sock_ = std::move(c.fd);
    problem_.clear();
    reconnect_at_.reset();
    unsent_lost_ += unsent_.size();  // the last connection's, never sent
    unsent_.clear();
    // A new connection has been told nothing, so a flag starts as told only when there is nothing
    // to tell: no name, no announced frame, no losses. The loss test must follow the addition to
    // unsent_lost_ above.
    name_told_ = identity_.name.empty();
    frame_told_ = !announced_;
    lost_told_ = lost_ + unsent_lost_ == 0;
    send_news();
    return;
  }
  problem_ = c.error;
  reconnect_at_ = monotonic_now() + RECONNECT_INTERVAL;
}

void BusWire::disconnect(std::string why) {
  note_news();
  // unsent_ is left alone here; connect() counts it as lost once a new connection is made.
  sock_.reset();
  problem_ = std::move(why);
  reconnect_at_ = monotonic_now() + RECONNECT_INTERVAL;
}

void BusWire::reconnect_if_due(Nanos now) {
  if (!sock_ && reconnect_at_ && now >= *reconnect_at_) connect();
}

std::optional<Nanos> BusWire::reconnect_due() const {
  if (sock_) return std::nullopt;
  return reconnect_at_;
}

// Records leave the queue only after the socket has taken their message, so a full socket keeps
// them, in order, for the next try.
void BusWire::send_unsent() {
  while (sock_ && !unsent_.empty()) {
    std::size_t n = std::min(unsent_.size(), MAX_RECORDS);
    Message m(MsgType::chars);
    m.add_all(std::span<const CharRecord>(unsent_).first(n));
    SendResult r = send_message(sock_.get(), m);
    if (r == SendResult::full) return;  // the next pump or transmit tries again
    if (r == SendResult::closed) return disconnect("the bus hub went away");
    unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

void BusWire::announce(const Frame& frame) {
  announced_ = frame;
  frame_told_ = false;
  send_news();
}

// Each is sent again until the socket takes it: a full one would otherwise leave
// the hub with an old frame, or no name, for as long as the connection lasts.
void BusWire::send_news() {
  if (!sock_) return;
  if (!name_told_) {
    name_told_ = send_message(sock_.get(), name_message(NameRecord{}, identity_.name)) == SendResult::sent;
  }
  if (!frame_told_ && announced_) {
    Message m(MsgType::frame);
    m.add(FrameRecord{announced_->divisor, announced_->lcr});
    m.set_count(1);
    frame_told_ = send_message(sock_.get(), m) == SendResult::sent;
  }
  send_lost();
}

// The count is a running total that replaces the previous one. send_lost() adds the wire's own
// losses: 3 reported here and 2 lost unsent go out as 5.
void BusWire::report_lost(std::uint64_t count) {
  lost_ = count;
  lost_told_ = false;
  send_lost();
}

void BusWire::send_lost() {
  if (!sock_ || lost_told_) return;
  Message m(MsgType::lost);
  m.add(LostRecord{lost_ + unsent_lost_});
  m.set_count(1);
  lost_told_ = send_message(sock_.get(), m) == SendResult::sent;
}

void BusWire::transmit(std::uint8_t byte, const Frame& frame, Nanos start) {
  reconnect_if_due(start);
  if (!sock_) {
    unsent_lost_++;  // off the bus: the character goes nowhere
    lost_told_ = false;
    return;
  }
  // At the limit the oldest character makes way: with 1024 held, one is erased and the new one
  // brings the queue back to 1024.
  if (unsent_.size() >= MAX_UNSENT) {
    unsent_.erase(unsent_.begin());
    unsent_lost_++;
    lost_told_ = false;
  }
  unsent_.push_back(CharRecord::sent(byte, frame, start));
  if (!options_.gather || unsent_.size() >= MAX_RECORDS) send_unsent();
}

void BusWire::pump(std::size_t most) {
  note_news();
  if (!sock_) {
    reconnect_if_due(monotonic_now());
    return;
  }
  int fd = sock_.get();
  bool closed = false;
  // The limit is tested before the read, so no message is taken off the socket beyond it.
  for (std::size_t taken = 0; taken < most && in_.read(fd, closed); taken++) {
    switch (in_.type()) {
      case MsgType::chars:
        decoder_.add_each([&](auto&& add) {
          in_.each<CharRecord>(
              [&](const CharRecord& r) { add(LineChar{r.start, r.frame(), r.byte, r.garbled(), r.id}); });
        });
        heard_ += in_.records_held<CharRecord>();
        break;
      case MsgType::garble:
        for (std::uint32_t id : in_.records<std::uint32_t>()) decoder_.garble(id);
        break;
      case MsgType::refused:
        disconnect("bus '" + address_.name + "': " + in_.text());
        return;
      default:
        break;
    }
  }
  // Acted on after the loop, so messages read before the hang-up have already reached the decoder.
  if (closed) return disconnect("the hub of bus '" + address_.name + "' went away");
  send_unsent();
  send_news();
}

std::optional<RxChar> BusWire::receive(Nanos now, const Frame& frame) {
  // Only a changed frame is passed on. Until this has happened, ahead() gives nothing for the new
  // frame.
  if (!(frame == decoder_.frame())) decoder_.set_frame(frame);
  if (!sock_) {
    reconnect_if_due(now);
  } else if (options_.read_in_receive && now >= next_check_) {
    // Looks are spaced by the caller's `now`: one made at 100,000 puts the next at 125,000 or
    // later.
    next_check_ = now + SOCKET_CHECK;
    pump();
  }
  return decoder_.take(now);
}

std::optional<RxChar> BusWire::receive_then_quiet(Nanos now, const Frame& frame, Nanos& quiet) {
  auto c = receive(now, frame);
  // Asked after receive(), which may pump or reconnect and so change when something is next due.
  quiet = quiet_until();
  return c;
}

// Off the bus, receive() may reconnect; reading in receive(), it looks at the socket
// at the next check: the run holds only until then.
std::span<const DueChar> BusWire::ahead(const Frame& frame, Nanos& until) {
  until = 0;
  if (!sock_ || !(frame == decoder_.frame())) return {};
  until = options_.read_in_receive ? next_check_ : NEVER;
  return decoder_.ahead();
}

std::optional<Nanos> BusWire::next_due() { return decoder_.next_due(); }

Nanos BusWire::quiet_until() {
  if (!sock_) return reconnect_at_.value_or(NEVER);
  Nanos until = decoder_.next_due().value_or(NEVER);
  // A station reading in receive() must also be back for the next socket check: a character due at
  // 90,000 with a check at 80,000 gives 80,000.
  return options_.read_in_receive ? std::min(until, next_check_) : until;
}

std::optional<Nanos> BusWire::last_due() {
  std::optional<Nanos> due = decoder_.next_due();
  // Nothing starts after the next one: it is the last (as the receiver decodes it).
  // The line drops the oldest first: while one is due, the newest heard is held.
  const LineChar* newest = decoder_.newest();
  if (!due || newest == nullptr || newest->start < *due) return due;
  // The newest character ends one character time after its start: started at 5,000 and lasting
  // 1,000, it gives 6,000, unless the next one due is later still.
  return std::max(*due, newest->start + newest->frame.char_time());
}

}  // namespace rs485::bus
