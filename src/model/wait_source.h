// Something a paced station waits on besides its console: a bus connection, a device.
#ifndef RS485_MODEL_WAIT_SOURCE_H
#define RS485_MODEL_WAIT_SOURCE_H

#include <optional>

#include "common/clock.h"

namespace rs485 {

class WaitSource {
 public:
  virtual ~WaitSource() = default;
  virtual int fd() = 0;            // a descriptor to poll for input, or -1
  virtual void on_readable() = 0;  // takes in what arrived, never blocking
  // The next moment the station could observe a change: a character due, a flip
  // of THRE or TEMT.
  virtual std::optional<Nanos> next_event() = 0;
  // The part of next_event() that comes from the line (a character due), not from
  // the station's own transmitter, whose flips it may pass ahead of real time.
  virtual std::optional<Nanos> next_arrival() { return next_event(); }
  // next_arrival(), NEVER for none: the pacer asks after every character, and an
  // optional returned through a virtual call costs more than the rest of the answer.
  virtual Nanos arrival_at() { return next_arrival().value_or(NEVER); }
  // When the last character the line has given so far is due: the one the station
  // may answer, worth waiting for to the microsecond. Those before it may be read
  // together once it is near.
  virtual std::optional<Nanos> last_arrival() { return next_arrival(); }
  // False when a poll now could find nothing that next_arrival() does not show
  // already: the station's busy loop then makes no system call to look.
  virtual bool may_have_news() { return true; }
  // Hands the line what the source gathered to send; called before the station blocks.
  virtual void flush() {}
  // Housekeeping that needs a wake-up but is invisible to the program (reconnecting).
  virtual std::optional<Nanos> next_wakeup() { return std::nullopt; }
  // While a character is going out: when the transmitter will be done with it.
  virtual std::optional<Nanos> transmitting_until() { return std::nullopt; }
};

// The earlier of two optional moments.
inline std::optional<Nanos> earliest(std::optional<Nanos> a, std::optional<Nanos> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

}  // namespace rs485

#endif
