#include "hub/record_check.h"

namespace rs485::bus {

RecordCheck check_record(const CharRecord& rec, Nanos now, Nanos sender_free) {
  if (rec.divisor == 0 || rec.divisor > Frame::MAX_DIVISOR) {
    return {RecordVerdict::hang_up, "divisor " + std::to_string(rec.divisor) + " (a 16550 divides by 1 to 65536)"};
  }
  if (rec.start > now + MAX_STAMP_SKEW) {
    return {RecordVerdict::hang_up, "a character stamped " + std::to_string((rec.start - now) / SECOND) +
                                  " s ahead of this machine's clock"};
  }
  // Only now is start known to be near the clock, so these cannot wrap.
  if (rec.start + MAX_STAMP_SKEW < now || rec.start < sender_free) return {RecordVerdict::drop, {}};
  return {};
}

}  // namespace rs485::bus
