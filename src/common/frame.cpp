/*
 * Works out the line rate from the clamped divisor: 12 gives 9600 bit/s.
 */
#include "common/frame.h"

namespace rs485 {

std::uint32_t Frame::rate() const { return UART_MAX_RATE / effective_divisor(); }

}  // namespace rs485
