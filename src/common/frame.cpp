#include "common/frame.h"

namespace rs485 {

int Frame::half_stop_bits() const {
  if ((lcr & UART_LCR_STOP) == 0) return 2;
  return data_bits() == 5 ? 3 : 4;  // "2 stop bits" means 1.5 with 5-bit words
}

int Frame::half_bits() const {
  return 2 * (1 + data_bits() + (parity() ? 1 : 0)) + half_stop_bits();
}

// One bit lasts 16 cycles of the 1.8432 MHz clock per divisor step.
Nanos Frame::bit_time() const {
  return Nanos{effective_divisor()} * 16u * SECOND / UART_CLOCK_HZ;
}

Nanos Frame::char_time() const {
  return Nanos(half_bits()) * effective_divisor() * 16u * SECOND / (2u * UART_CLOCK_HZ);
}

std::uint32_t Frame::rate() const { return UART_MAX_RATE / effective_divisor(); }

}  // namespace rs485
