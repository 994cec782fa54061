// Stations that reach the bus as raw TCP byte streams (an emulator's serial port on
// a socket). They have no UART of their own, so the hub plays one at the frame of
// the listener they came in on: bytes from the peer become characters on the line,
// back to back at that rate from when they arrive, and what the line carries is
// decoded at that frame and handed to the peer as it comes due.
#ifndef RS485_WIRE_TCP_STATION_H
#define RS485_WIRE_TCP_STATION_H

#include <cstdint>
#include <optional>
#include <string>

#include "common/frame.h"
#include "wire/line_decode.h"
#include "wire/protocol.h"

namespace rs485::bus {

// The line side of one TCP peer: the pacing of what it sends, the receiver of what
// it hears.
class TcpStation {
 public:
  explicit TcpStation(const Frame& frame);

  const Frame& frame() const { return frame_; }
  // A peer that sets its own line settings (RFC 2217) changes both ways at once.
  void set_frame(const Frame& frame);
  // The next byte from the peer, read at `arrival`, as a character on the line.
  CharRecord stamp(std::uint8_t byte, Nanos arrival);
  // How far past `now` the characters stamped so far reach.
  Nanos ahead(Nanos now) const { return next_free_ > now ? next_free_ - now : 0; }
  Nanos line_free() const { return next_free_; }

  void hear(const CharRecord& rec);
  void garble(std::uint32_t id) { decoder_.garble(id); }
  std::optional<Nanos> next_due() { return decoder_.next_due(); }
  // Appends to `out` the bytes the peer's receiver has taken in by `now`.
  void take_due(Nanos now, std::string& out);

 private:
  Frame frame_;
  Nanos next_free_ = 0;    // end of the last character stamped
  Nanos heard_until_ = 0;  // end of the last character handed to the peer
  LineDecoder decoder_;
};

}  // namespace rs485::bus

#endif
