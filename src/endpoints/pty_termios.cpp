/*
 * Maps a program's termios to the line frame or, when none results, to a message for the user;
 * both go through one speed table, and a speed missing from it comes out as rate 0.
 */
#include "endpoints/pty_termios.h"

#include <array>

namespace rs485::bus {

namespace {

struct SpeedRate {
  speed_t speed;
  std::uint32_t rate;
};
// 230400 is listed although no frame comes of it, so that off_line_reason can name the number.
constexpr std::array<SpeedRate, 18> SPEEDS{{{B50, 50},       {B75, 75},       {B110, 110},
                                             {B134, 134},     {B150, 150},     {B200, 200},
                                             {B300, 300},     {B600, 600},     {B1200, 1200},
                                             {B1800, 1800},   {B2400, 2400},   {B4800, 4800},
                                             {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
                                             {B57600, 57600}, {B115200, 115200}, {B230400, 230400}}};

}  // namespace

std::uint32_t speed_rate(speed_t speed) {
  for (const SpeedRate& s : SPEEDS) {
    if (s.speed == speed) return s.rate;
  }
  return 0;
}

std::optional<Frame> pty_frame(const termios& t, std::uint8_t lcr) {
  std::uint32_t rate = speed_rate(cfgetospeed(&t));
  // Zero is tested first because it would be the divisor. 9600 goes into 115200 twelve times and
  // passes; 230400 leaves a remainder.
  if (rate == 0 || UART_MAX_RATE % rate != 0) return std::nullopt;
  if ((t.c_cflag & CSTOPB) != 0) lcr |= UART_LCR_STOP;
  return Frame{UART_MAX_RATE / rate, lcr};
}

std::string off_line_reason(const termios& t) {
  speed_t speed = cfgetospeed(&t);
  const std::string until = ": off the line until the program sets a rate";
  // Tested before the lookup, which gives 0 for B0 as for an unknown speed.
  if (speed == B0) return "hang-up (B0)" + until;
  std::uint32_t rate = speed_rate(speed);
  return (rate == 0 ? std::string("a rate of its own") : std::to_string(rate) + " bit/s") +
         " is no rate a 16550 makes from 115200 (115200 / 1 to 65535)" + until;
}

}  // namespace rs485::bus
