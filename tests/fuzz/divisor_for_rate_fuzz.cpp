// A line rate as text, as `rs485bus` options and an RFC 2217 client's baud give it:
// taken only as a whole number the UART's clock divides exactly, into a divisor its
// 16-bit latch holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/uart_regs.h"
#include "wire/tcp_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto divisor = rs485::bus::divisor_for_rate(text);
  if (!divisor) return 0;
  if (*divisor == 0 || *divisor > 0xFFFF) std::abort();
  std::uint64_t rate = 0;
  for (char c : text) {
    if (c < '0' || c > '9') std::abort();
    rate = rate * 10 + static_cast<std::uint64_t>(c - '0');
    if (rate > UART_MAX_RATE) std::abort();
  }
  if (text.empty() || rate * *divisor != UART_MAX_RATE) std::abort();
  return 0;
}
