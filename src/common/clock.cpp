/*
 * Reads the host's clocks and folds seconds and nanoseconds into one count: 2 s and 5 ns give
 * 2000000005.
 */
#include "common/clock.h"

#include <time.h>

namespace rs485 {

namespace {

Nanos read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return Nanos(ts.tv_sec) * SECOND + Nanos(ts.tv_nsec);
}

}  // namespace

Nanos monotonic_now() { return read_clock(CLOCK_MONOTONIC); }
Nanos realtime_now() { return read_clock(CLOCK_REALTIME); }

}  // namespace rs485
