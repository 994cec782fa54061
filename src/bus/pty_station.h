// A pseudo-terminal as a station on a virtual bus: whatever program opens its
// slave side is the station's UART. The program's own termios rate is the line
// rate; what it writes goes on the line a character at a time as the line carries
// it (the rest waits in the pty, so the writer blocks as on a real tty), and what
// the line carries reaches it as each character's stop bit passes.
//
// Linux ptys force 8 bits and no parity on every tcsetattr, so data bits and parity
// come from the link's frame; stop bits are 2 if either the frame or the program's
// CSTOPB says so.
#ifndef RS485_BUS_PTY_STATION_H
#define RS485_BUS_PTY_STATION_H

#include <termios.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bus/bus_address.h"
#include "bus/bus_wire.h"
#include "common/frame.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace rs485::bus {

// The frame a program's termios sets on a link framed `lcr`: nothing for a rate no
// 16550 divides exactly to from 115200 (230400 among them) or for B0, hang-up.
std::optional<Frame> pty_frame(const termios& t, std::uint8_t lcr);
// The rate of a termios speed, in bit/s (0 for one we do not know).
std::uint32_t speed_rate(speed_t speed);

class PtyStation {
 public:
  // How often an idle link looks whether a program has opened it, and what rate
  // it is set to (for `list`). A program's writes wake the station at once.
  static constexpr Nanos LOOK_INTERVAL = 100 * MILLISECOND;
  // What the program has not read yet, past which the oldest bytes are lost (an overrun).
  static constexpr std::size_t MAX_UNREAD = 4096;

  // A new pty, on bus `address` as link number `number` (1 to 255) named `name`.
  static Result<std::unique_ptr<PtyStation>> open(const BusAddress& address, int number, const std::string& name,
                                 std::uint8_t lcr);

  const std::string& slave_path() const { return slave_path_; }
  // For poll: the master while the station waits for the program to write (-1 when
  // it does not), and the bus.
  int master_fd_to_watch() const;
  int bus_fd() const { return wire_.fd(); }
  // The current frame; nothing while the program's rate is none the bus has.
  const std::optional<Frame>& frame() const { return frame_; }
  // Why the station is off the bus, for the user; empty while on it.
  const std::string& problem() const { return wire_.problem(); }

  // Does what is due by `now`; returns when it next has something to do.
  Nanos service(Nanos now);
  // Said once per change, for the user: the program set a rate the bus cannot carry.
  std::optional<std::string> take_notice();

  PtyStation(UniqueFd master, std::string slave_path, const BusAddress& address, int number,
             const std::string& name, std::uint8_t lcr);

 private:
  void look(Nanos now);
  void send_due(Nanos now);
  void hand_over(Nanos now);

  UniqueFd master_;
  std::string slave_path_;
  BusWire wire_;
  std::uint8_t lcr_;
  std::optional<Frame> frame_;
  Frame listen_frame_;        // the receiver keeps its last good frame while off the line
  std::optional<speed_t> refused_;  // a rate said to be out of reach
  std::optional<std::string> notice_;
  bool program_open_ = false;  // some program holds the slave
  bool may_have_more_ = false; // the last read got a byte: more may wait behind it
  Nanos next_free_ = 0;        // when the line is free of our last character
  bool in_run_ = false;        // bytes followed each other with none missing between
  Nanos next_look_ = 0;
  std::string unread_;         // due bytes the pty did not take yet
};

}  // namespace rs485::bus

#endif
