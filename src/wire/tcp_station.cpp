#include "wire/tcp_station.h"

#include <algorithm>

namespace rs485::bus {

TcpStation::TcpStation(const Frame& frame) : frame_(frame) { decoder_.set_frame(frame); }

void TcpStation::set_frame(const Frame& frame) {
  frame_ = frame;
  decoder_.set_frame(frame);
}

// The hub hands a peer its characters a little before they are due; what it sends
// in answer cannot have started before the character it answers had ended.
CharRecord TcpStation::stamp(std::uint8_t byte, Nanos arrival) {
  CharRecord rec = CharRecord::sent(byte, frame_, std::max({arrival, next_free_, heard_until_}));
  next_free_ = rec.end();
  return rec;
}

void TcpStation::hear(const CharRecord& rec) {
  decoder_.add(LineChar{rec.start, rec.frame(), rec.byte, rec.garbled(), rec.id});
}

void TcpStation::take_due(Nanos now, std::string& out) {
  for (auto due = decoder_.next_due(); due && *due <= now; due = decoder_.next_due()) {
    auto c = decoder_.take(now);
    if (!c) break;
    out += static_cast<char>(c->byte);
    heard_until_ = std::max(heard_until_, *due);
  }
}

}  // namespace rs485::bus
