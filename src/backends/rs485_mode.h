// The kernel's RS-485 mode of a serial device (TIOCSRS485): the driver switches the
// transceiver's direction with RTS around each transmission, for adapters that have
// no automatic direction control of their own.
#ifndef RS485_RS485_MODE_H
#define RS485_RS485_MODE_H

#include <linux/serial.h>

#include <cstdint>
#include <optional>
#include <string>

namespace rs485 {

// As written in gensio's `rs485=` serial option: `rs485=off` or
// `rs485=BEFORE:AFTER[:FLAG...]` (delays in ms; flags rts_on_send, rts_after_send,
// rx_during_tx, terminate_bus).
struct Rs485Mode {
  bool enabled = false;
  bool rts_on_send = false;
  bool rts_after_send = false;
  bool rx_during_tx = false;
  bool terminate_bus = false;
  std::uint32_t delay_before_ms = 0;
  std::uint32_t delay_after_ms = 0;
  bool operator==(const Rs485Mode&) const = default;
};

// Sets a device's mode and gives it back the one it had: the mode outlives our
// descriptor, and another program on the device expects its own.
class Rs485ModeKeeper {
 public:
  // Sets `mode` on the open device `fd`, first saving what it had. Returns the line
  // for the user: what the driver accepted, or why it took nothing.
  std::string apply(int fd, const Rs485Mode& mode);
  // Puts back what apply() saved, when `fd` is still the device; forgets it either way.
  void restore(int fd);
  // The device went away with its mode: nothing to put back.
  void forget();

 private:
  std::optional<serial_rs485> saved_;  // the whole struct: newer kernels add fields
};

}  // namespace rs485

#endif
