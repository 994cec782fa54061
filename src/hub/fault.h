// Faults injected on a running bus, as a protocol under test should meet them on a
// bad line: bit errors, lost characters, extra latency, a station holding the line
// low, a station babbling. No clock and no I/O here: the hub hands in the time and
// the characters, and gets back what to do with each and what to put on the line.
// Everything random comes from a seeded generator, so a seed and a sequence of
// characters always give the same faults.
#ifndef RS485_HUB_FAULT_H
#define RS485_HUB_FAULT_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/protocol.h"

namespace rs485::bus {

// splitmix64: small, fast, and the same numbers for a seed on every machine.
class FaultRng {
 public:
  explicit FaultRng(std::uint64_t seed = 0) : state_(seed) {}
  std::uint64_t next();
  double unit();                                      // in [0, 1)
  std::uint64_t below(std::uint64_t n);               // in [0, n), n > 0
  Nanos between(Nanos lo, Nanos hi);                  // in [lo, hi]

 private:
  std::uint64_t state_;
};

// What the line does to one station's character.
enum class Fate : std::uint8_t { deliver, flip, drop };
struct Verdict {
  Fate fate = Fate::deliver;
  std::uint8_t byte = 0;  // what listeners get
};

// The fate of one character; draws from `rng` only when flip or drop is on, and
// then always the same number of times, so decisions stay in step with the characters.
Verdict judge(const FaultSettings& s, FaultRng& rng, const CharRecord& rec);

// Held-low pieces: 8N1 zero characters whose start and data bits (9 of them) are
// low; one divisor step holds the line low this long. A piece lasts at most
// HOLD_PIECE, so a cleared hold ends soon after.
constexpr Nanos HOLD_NS_PER_DIVISOR = 9 * 16 * SECOND / UART_CLOCK_HZ;
static_assert(HOLD_NS_PER_DIVISOR * UART_CLOCK_HZ == 9 * 16 * SECOND, "a hold's step is whole nanoseconds");
constexpr Nanos HOLD_PIECE = 500 * MILLISECOND;
constexpr Nanos MAX_HOLD_LOW = 600 * SECOND;
constexpr Nanos MAX_DELAY = 10 * SECOND;

// The pieces of a hold from `start` for `length`, back to back, together low for
// at least `length` (at most a divisor step per piece longer).
std::vector<CharRecord> hold_low_pieces(Nanos start, Nanos length);

// A babbling station's bursts: this many bytes at a time, this far apart.
constexpr std::uint64_t BABBLE_MAX_BYTES = 16;
constexpr Nanos BABBLE_MIN_GAP = 200 * MILLISECOND;
constexpr Nanos BABBLE_MAX_GAP = 2 * SECOND;
// Babble at this framing while nobody on the bus has sent anything.
constexpr Frame BABBLE_DEFAULT_FRAME{12, UART_LCR_WLEN8};

// One burst of random bytes from `start`, back to back, at one of `frames` (the
// bus's), or the default when there are none.
std::vector<CharRecord> babble_burst(FaultRng& rng, Nanos start, std::span<const Frame> frames);

// The faults of one bus: the settings, the generators, the schedule of what the
// fault pseudo-station sends, and the counts.
class FaultInjector {
 public:
  explicit FaultInjector(std::uint64_t seed);

  // Applies a request taken at `now`: FAULT_CLEAR first, then each setting it names.
  // Values out of range are held to it.
  void configure(const FaultRequest& request, Nanos now);
  // Decides on a station's character and marks it (flipped byte and flags) as it
  // goes to listeners. False: it is lost, and reaches monitors only.
  bool pass(CharRecord& rec);
  // How much later than on the wire stations take every character.
  Nanos delay() const { return settings_.delay; }

  // When the pseudo-station next puts something on the line.
  std::optional<Nanos> next_due() const;
  // What it puts on the line by `now`, its bursts at one of `frames`.
  void take_due(Nanos now, std::span<const Frame> frames, std::vector<CharRecord>& out);

  FaultStatus status(Nanos now) const;

 private:
  FaultSettings settings_;
  FaultRng chars_;   // flips and drops
  FaultRng inject_;  // babble, apart so it does not shift the characters' faults
  FaultCounts counts_;
  std::vector<CharRecord> hold_;  // pieces still to come, in order
  Nanos hold_end_ = 0;
  std::optional<Nanos> next_burst_;
};

// "flip 0.05 (12 so far), babble (40 bytes so far), seed 7", or "none".
std::string fault_summary(const FaultStatus& s);

}  // namespace rs485::bus

#endif
