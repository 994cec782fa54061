// Where TCP stations come in, and the settings they come in at: a listener's
// address, and a line's rate and framing as users write them.
#ifndef RS485_WIRE_TCP_LISTENER_H
#define RS485_WIRE_TCP_LISTENER_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/frame.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "wire/protocol.h"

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

}  // namespace rs485::bus

#endif
