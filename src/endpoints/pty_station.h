// A pseudo-terminal as a station on a virtual bus: whatever program opens its
// slave side is the station's UART. The program's own termios rate is the line
// rate (bus/pty_termios.h); what it writes is taken as a port's driver takes a
// write, up to MAX_LEAD ahead of the line, and goes to the hub in one message,
// its characters back to back at that rate (the rest waits in the pty, so the
// writer blocks as on a real tty); what the line carries reaches it as each
// character's stop bit passes. As on a real port, nothing the line carried
// before the program opened the port reaches it.
#ifndef RS485_ENDPOINTS_PTY_STATION_H
#define RS485_ENDPOINTS_PTY_STATION_H

#include <termios.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "wire/bus_address.h"
#include "wire/bus_wire.h"
#include "endpoints/pty_open_watch.h"
#include "endpoints/pty_termios.h"
#include "common/frame.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace rs485::bus {

class PtyStation {
 public:
  // How often a link held by an idle program looks what rate it is set to (for
  // `list`), and how often a link nobody watches for opens looks whether a program
  // has opened it. A program's writes, and the line, wake the station at once.
  static constexpr Nanos LOOK_INTERVAL = 100 * MILLISECOND;
  // What the program has not read yet, past which the oldest bytes are lost (an overrun).
  static constexpr std::size_t MAX_UNREAD = 4096;
  // How far ahead of the line the station takes what the program wrote: a line of
  // it goes out whole, and a rate the program sets later is soon the line's.
  static constexpr Nanos MAX_LEAD = 100 * MILLISECOND;

  // A new pty, on bus `address` as link number `number` (1 to 255) named `name`.
  static Result<std::unique_ptr<PtyStation>> open(const BusAddress& address, int number, const std::string& name,
                                 std::uint8_t lcr);

  const std::string& slave_path() const { return slave_path_; }
  // What to wait on: the master while the station waits for the program to write (-1
  // when it does not), and the bus.
  int master_fd_to_watch() const;
  int bus_fd() const { return wire_.fd(); }
  // The current frame; nothing while the program's rate is none the bus has.
  const std::optional<Frame>& frame() const { return frame_; }
  // Why the station is off the bus, for the user; empty while on it.
  const std::string& problem() const { return wire_.problem(); }

  // What the last wait found ready of what this station asked it to watch.
  struct Ready {
    bool program = false;  // the master: the program wrote, or let go of the slave
    bool bus = false;      // the hub's socket
  };
  // Does what is due by `now`; returns when it next has something to do.
  Nanos service(Nanos now, Ready ready);
  // Said once per change, for the user: the program set a rate the bus cannot carry.
  std::optional<std::string> take_notice();
  // An OpenWatch tells this station when its slave is opened or closed: it no
  // longer looks on a timer while no program holds it.
  void watch_opens() { watched_ = true; }
  void noticed(SlaveChange change);

  PtyStation(UniqueFd master, std::string slave_path, const BusAddress& address, int number,
             const std::string& name, std::uint8_t lcr);

 private:
  void look(Nanos now);
  void follow_rate();  // the frame the program's termios sets now
  void held(bool open, Nanos now);  // whether a program holds the slave now
  // How far ahead of the line the station takes what the program wrote.
  Nanos lead() const;
  // Characters the program wrote that the line may take by `now`.
  std::size_t room(Nanos now) const;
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
  bool watched_ = false;       // an OpenWatch wakes us for opens
  bool look_now_ = false;      // the slave was opened or closed since the last look
  bool newcomer_ = false;      // an open came after a close: maybe another program's
  SlaveChange last_change_ = SlaveChange::unknown;
  std::string unread_;         // due bytes the pty did not take yet
  std::uint64_t lost_ = 0;     // overruns: due bytes lost while the program did not read
};

}  // namespace rs485::bus

#endif
