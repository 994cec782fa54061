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
#include <string_view>

#include "wire/line_decode.h"
#include "wire/protocol.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "common/frame.h"

namespace rs485::bus {

constexpr std::uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1
constexpr std::uint32_t DEFAULT_TCP_DIVISOR = 12;  // 9600 bit/s

// "[ADDR:]PORT": an IPv4 address (or "localhost"), loopback when left out.
std::optional<Peer> parse_tcp_address(std::string_view text);
// A rate the 16550 divides exactly to from its 1.8432 MHz clock, as a frame's divisor.
std::optional<std::uint32_t> divisor_for_rate(std::string_view rate);
// "8N1", "7E2", "5N1.5" ...: data bits 5 to 8, parity N/O/E/M/S (either case), stop
// bits 1, 1.5 or 2, as LCR format bits.
std::optional<std::uint8_t> parse_format(std::string_view text);

struct TcpListener {
  UniqueFd fd;
  Peer local;   // where it listens, with the port the system gave for port 0
  Frame frame;  // the frame of every station that comes in on it
};

// Listens (non-blocking) on `at`, or says why not.
Result<TcpListener> listen_tcp(const Peer& at, const Frame& frame);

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
