// What the hub takes from a station. Every station reads the same monotonic clock
// on this machine and drives a 16550, so a record stamped far from the hub's clock,
// with a divisor no latch holds, or overlapping its sender's previous character,
// did not come from a working UART.
#ifndef RS485_HUB_RECORD_CHECK_H
#define RS485_HUB_RECORD_CHECK_H

#include <string>

#include "wire/protocol.h"

namespace rs485::bus {

// How far a start stamp may lie from the hub's clock: a station's FIFO runs ahead
// by a few characters, and one stopped and resumed sends what it had, late.
constexpr Nanos MAX_STAMP_SKEW = 5 * SECOND;

enum class RecordVerdict {
  relay,
  drop,     // late, or on top of the sender's own previous character: lost, counted
  hang_up,  // nothing a UART sends: the sender is broken or hostile
};

struct RecordCheck {
  RecordVerdict verdict = RecordVerdict::relay;
  std::string why;  // for hang_up
};

// `now` is the hub's clock, `sender_free` the end of the sender's previous character.
RecordCheck check_record(const CharRecord& rec, Nanos now, Nanos sender_free);

}  // namespace rs485::bus

#endif
