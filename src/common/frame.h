// How a UART frames characters on the line, and how long each one lasts.
#ifndef RS485_COMMON_FRAME_H
#define RS485_COMMON_FRAME_H

#include <cstdint>

#include "common/clock.h"
#include "common/uart_regs.h"

namespace rs485 {

// A UART's divisor and the format bits of its LCR.
struct Frame {
  static constexpr std::uint32_t MAX_DIVISOR = 65536;  // a latch of 0

  std::uint32_t divisor = 12;  // 1 to 65536 (a latch of 0 divides by 65536)
  std::uint8_t lcr = 0x03;     // only word length, stop bits and parity count

  // The divisor the timing uses: frames also come from peers, and no UART divides
  // by 0 or by more than its 16-bit latch allows.
  std::uint32_t effective_divisor() const {
    return divisor == 0 || divisor > MAX_DIVISOR ? MAX_DIVISOR : divisor;
  }

  int data_bits() const { return 5 + (lcr & UART_LCR_WLEN); }
  bool parity() const { return (lcr & UART_LCR_PARITY) != 0; }
  // 2, 3 (1.5 stop bits) or 4: "2 stop bits" means 1.5 with 5-bit words.
  int half_stop_bits() const {
    if ((lcr & UART_LCR_STOP) == 0) return 2;
    return data_bits() == 5 ? 3 : 4;
  }
  // The whole character, start bit to stop bit.
  int half_bits() const { return 2 * (1 + data_bits() + (parity() ? 1 : 0)) + half_stop_bits(); }
  // One bit lasts 16 cycles of the 1.8432 MHz clock per divisor step. Inline: every
  // station works out the length of every character on the line.
  Nanos bit_time() const { return Nanos{effective_divisor()} * 16u * SECOND / UART_CLOCK_HZ; }
  Nanos char_time() const {
    return Nanos(half_bits()) * effective_divisor() * 16u * SECOND / (2u * UART_CLOCK_HZ);
  }
  std::uint32_t rate() const;  // bit/s, rounded down
  bool operator==(const Frame&) const = default;
};

}  // namespace rs485

#endif
