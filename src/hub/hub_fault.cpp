// The hub's side of injected faults: a control client's request, and what the
// fault pseudo-station puts on the line, colliding as any station's characters do.
#include <unistd.h>

#include <random>

#include "hub/hub.h"

namespace rs485::bus {

std::uint64_t fresh_fault_seed() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) ^ rd();
}

// The client asked once and goes: it gets the faults as they now stand.
void Hub::on_fault(Client& c, const Received& r) {
  Nanos now = monotonic_now();
  if (auto request = r.first<FaultRequest>()) faults_.configure(*request, now);
  Message m(MsgType::faults);
  m.add(faults_.status(now));
  m.set_count(1);
  // It is hung up on either way; one that missed the answer says the hub did not answer.
  send_message(c.fd.get(), m);
  drop(c.fd.get());
}

Nanos Hub::inject_due(Nanos now) {
  if (auto due = faults_.next_due(); due && *due <= now) {
    std::vector<Frame> frames;
    for (const auto& [fd, c] : clients_) {
      if (c->listens() && c->kind != ClientKind::monitor && c->last_frame.divisor != 0) {
        frames.push_back(c->last_frame);
      }
    }
    injected_.clear();
    faults_.take_due(now, frames, injected_);
    for (const CharRecord& rec : injected_) inject(rec);
  }
  auto due = faults_.next_due();
  return due ? *due : NEVER;
}

void Hub::inject(CharRecord rec) {
  rec.id = next_id_++;
  rec.sender_pid = static_cast<std::uint32_t>(getpid());
  rec.com = 0;
  rec.peer = Peer{};
  detect_collision(rec, FAULT_SENDER);
  hand_out(rec, FAULT_SENDER, false, true);
}

}  // namespace rs485::bus
