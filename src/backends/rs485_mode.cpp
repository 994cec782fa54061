/*
 * Puts a serial device into the kernel's RS-485 mode by reading the driver's settings, changing
 * the parts Rs485Mode covers, writing them back and reading them once more for the user's report.
 * The first read is also kept in saved_, which is what restore() writes back, so without an
 * earlier apply() that got an answer restore() writes nothing.
 */
#include "backends/rs485_mode.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace rs485 {

namespace {

// The flags apply() clears before setting the wanted ones; any other bit the driver reported goes
// back to it unchanged.
constexpr std::uint32_t MODE_FLAGS = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND |
                                     SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX |
                                     SER_RS485_TERMINATE_BUS;

std::string describe(const serial_rs485& r) {
  if ((r.flags & SER_RS485_ENABLED) == 0) return "RS-485 mode off";
  auto level = [](bool high) { return high ? "high" : "low"; };
  std::string text = "RS-485 mode on: RTS ";
  text += level((r.flags & SER_RS485_RTS_ON_SEND) != 0);
  text += " while sending, ";
  text += level((r.flags & SER_RS485_RTS_AFTER_SEND) != 0);
  text += " after; delays " + std::to_string(r.delay_rts_before_send) + " ms before, " +
          std::to_string(r.delay_rts_after_send) + " ms after; receiver ";
  text += (r.flags & SER_RS485_RX_DURING_TX) != 0 ? "on" : "off";
  text += " while sending";
  if ((r.flags & SER_RS485_TERMINATE_BUS) != 0) text += "; bus terminated";
  return text;
}

}  // namespace

std::string Rs485ModeKeeper::apply(int fd, const Rs485Mode& mode) {
  serial_rs485 current{};
  if (ioctl(fd, TIOCGRS485, &current) != 0) {
    return std::string("RS-485 mode: the device's driver has none (") + std::strerror(errno) + ")";
  }
  saved_ = current;
  serial_rs485 want = current;
  want.flags &= ~MODE_FLAGS;
  if (mode.enabled) want.flags |= SER_RS485_ENABLED;
  if (mode.rts_on_send) want.flags |= SER_RS485_RTS_ON_SEND;
  if (mode.rts_after_send) want.flags |= SER_RS485_RTS_AFTER_SEND;
  if (mode.rx_during_tx) want.flags |= SER_RS485_RX_DURING_TX;
  if (mode.terminate_bus) want.flags |= SER_RS485_TERMINATE_BUS;
  want.delay_rts_before_send = mode.delay_before_ms;
  want.delay_rts_after_send = mode.delay_after_ms;
  if (ioctl(fd, TIOCSRS485, &want) != 0) {
    return std::string("RS-485 mode: the driver refuses it (") + std::strerror(errno) + ")";
  }
  serial_rs485 got{};
  // A driver may adjust what it was given, so the report comes from this second read; if that
  // fails, it shows the requested values instead.
  if (ioctl(fd, TIOCGRS485, &got) != 0) got = want;
  return describe(got);
}

void Rs485ModeKeeper::restore(int fd) {
  if (saved_ && fd >= 0) ioctl(fd, TIOCSRS485, &*saved_);
  forget();
}

void Rs485ModeKeeper::forget() { saved_.reset(); }

}  // namespace rs485
