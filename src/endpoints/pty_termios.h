// What a program's termios settings make of a pty link's line: the frame the link
// sends and hears at, or why it is off the line.
//
// Linux ptys force 8 bits and no parity on every tcsetattr, so data bits and parity
// come from the link's frame; stop bits are 2 if either the frame or the program's
// CSTOPB says so.
#ifndef RS485_ENDPOINTS_PTY_TERMIOS_H
#define RS485_ENDPOINTS_PTY_TERMIOS_H

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/frame.h"

namespace rs485::bus {

// The frame a program's termios sets on a link framed `lcr`: nothing for a rate no
// 16550 divides exactly to from 115200 (230400 among them) or for B0, hang-up.
std::optional<Frame> pty_frame(const termios& t, std::uint8_t lcr);
// Why a termios that makes no frame puts the link off the line, for the user.
std::string off_line_reason(const termios& t);
// The rate of a termios speed, in bit/s (0 for one we do not know, and for B0).
std::uint32_t speed_rate(speed_t speed);

}  // namespace rs485::bus

#endif
