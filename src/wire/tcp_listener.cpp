/*
 * Turns an address, a rate and a framing as users write them into a Peer, a divisor and LCR bits,
 * and opens the listening socket. The parsers take the whole text or nothing: leftovers and values
 * out of range give nullopt, not a nearest match. A Peer stays in host byte order throughout, so
 * listen_tcp converts on the way into bind and back again from getsockname.
 */
#include "wire/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "wire/concat.h"

namespace rs485::bus {

namespace {

constexpr int TCP_BACKLOG = 16;
constexpr std::uint32_t MAX_DIVISOR = 0xFFFF;

template <class T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "80x" is caught by the end check;
  // "70000" for a 16-bit port is caught by ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Peer> parse_tcp_address(std::string_view text) {
  Peer p;
  p.addr = LOOPBACK;
  auto colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::string host(text.substr(0, colon));
    text.remove_prefix(colon + 1);
    in_addr a{};
    if (host == "localhost") {
      p.addr = LOOPBACK;
    } else if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
      p.addr = ntohl(a.s_addr);
    } else {
      return std::nullopt;
    }
  }
  auto port = whole_number<std::uint16_t>(text);
  if (!port) return std::nullopt;
  p.port = *port;
  return p;
}

std::optional<std::uint32_t> divisor_for_rate(std::string_view rate) {
  auto r = whole_number<std::uint32_t>(rate);
  // The zero test must come before the remainder, which would divide by zero. Rates are not
  // rounded: 9600 gives 12, but 10000 leaves a remainder and is refused.
  if (!r || *r == 0 || UART_MAX_RATE % *r != 0) return std::nullopt;
  std::uint32_t divisor = UART_MAX_RATE / *r;
  // The divisor has to fit 16 bits: rate 2 needs 57600 and passes, rate 1 needs 115200 and does
  // not.
  if (divisor > MAX_DIVISOR) return std::nullopt;
  return divisor;
}

std::optional<std::uint8_t> parse_format(std::string_view text) {
  if (text.size() < 3) return std::nullopt;
  int bits = text[0] - '0';
  if (bits < 5 || bits > 8) return std::nullopt;
  // Data bits 5 to 8 become 0 to 3, the word length in the LCR's two lowest bits.
  std::uint8_t lcr = static_cast<std::uint8_t>(bits - 5);
  // Parity as users write it, in either case (8e1 is 8E1).
  switch (std::toupper(static_cast<unsigned char>(text[1]))) {
    case 'N': break;
    case 'O': lcr |= UART_LCR_PARITY; break;
    case 'E': lcr |= UART_LCR_PARITY | UART_LCR_EPAR; break;
    // With stick parity the parity bit is constant: 1 (mark) without EPAR, 0 (space) with it.
    case 'M': lcr |= UART_LCR_PARITY | UART_LCR_SPAR; break;
    case 'S': lcr |= UART_LCR_PARITY | UART_LCR_SPAR | UART_LCR_EPAR; break;
    default: return std::nullopt;
  }
  std::string_view stop = text.substr(2);
  // The chip's one "more stop bits" setting is 1.5 with 5-bit words, 2 otherwise.
  if (stop == (bits == 5 ? "1.5" : "2")) {
    lcr |= UART_LCR_STOP;
  } else if (stop != "1") {
    return std::nullopt;
  }
  // For "7E2" this is 0x02 for the word length, 0x08 and 0x10 for even parity and 0x04 for the
  // stop bits: 0x1E.
  return lcr;
}

Result<TcpListener> listen_tcp(const Peer& at, const Frame& frame) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(at.addr);
  addr.sin_port = htons(at.port);
  socklen_t len = sizeof addr;
  // The chain ends at the first call that fails, so errno describes that one. SO_REUSEADDR has to
  // be set before bind; it lets a restarted listener have its port back while old connections
  // linger in TIME_WAIT.
  if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), TCP_BACKLOG) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(concat({"cannot listen on tcp ", at.text(), ": ", std::strerror(errno)}));
  }
  Peer local{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
  return TcpListener{std::move(fd), local, frame};
}

}  // namespace rs485::bus
