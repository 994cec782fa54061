// Time on the host: nanoseconds of CLOCK_MONOTONIC, and a clock that can be injected.
#ifndef RS485_COMMON_CLOCK_H
#define RS485_COMMON_CLOCK_H

#include <cstdint>

namespace rs485 {

using Nanos = std::uint64_t;

constexpr Nanos MICROSECOND = 1'000;
constexpr Nanos MILLISECOND = 1'000'000;
constexpr Nanos SECOND = 1'000'000'000;
constexpr Nanos NEVER = ~Nanos{0};  // the end of time: nothing is due

// a + b, held at the end of time instead of wrapping: stamps come from peers, and a
// wrapped one would send time backwards.
constexpr Nanos saturating_add(Nanos a, Nanos b) { return b > NEVER - a ? NEVER : a + b; }

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Nanos now() = 0;
};

// The one read of the machine's monotonic clock.
Nanos monotonic_now();
// The wall clock, for timestamps that people read.
Nanos realtime_now();

}  // namespace rs485

#endif
