// When the hub hands a listener what it has queued. Waking a listener costs both
// processes a few microseconds, so handing every byte to every listener at once
// swamps a machine with a few dozen stations. The stations in the current exchange
// (the last two distinct senders, and the station the line being sent names), pty
// stations, bridges and TCP stations get each character as soon as it is in; on a
// small bus everyone does. Which station a line names is read by the station's own
// rule, the one copy it answers by (common/station_line.h: the driver's line end and
// cut, command_addr), so a station hears a line that names it at once however the
// line spells its address, as on a small bus; a station of ours tells the hub its
// address when it joins, and stations that are not ours get every character at its
// time, so the hub guesses nothing for them. The sender before this one hears a line
// that is no command at once; a command, if the station is ours, only once it is
// settled that it names it (a few characters later, long before the line ends): a
// remote that has just answered is not woken for the command to the next. Other stations
// get batches, at a line end (CR), after IDLE_BATCH characters or once the sender
// has gone quiet, each in its own slot of a round that the bus's share of
// WAKEUP_BUDGET sets, so that a line end wakes a few stations at a time rather than
// all of them at once. A batch arriving late does not
// overrun the receiver: the station's pacer reads it from when it came due, at the
// pace it crossed the wire, and then catches up.
#ifndef RS485_HUB_DELIVERY_H
#define RS485_HUB_DELIVERY_H

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "wire/protocol.h"

namespace rs485::bus {

constexpr std::size_t SMALL_BUS = 4;
constexpr std::size_t IDLE_BATCH = 64;  // longer than any line a station keeps
// Deliveries per second to idle stations, over the whole bus: a wake-up costs its
// station about 75 us before the first character (cold caches, system calls), so a
// bus of any size keeps them under a tenth of a core; each character costs a
// quarter of a microsecond more.
constexpr std::uint64_t WAKEUP_BUDGET = 1000;
// A backlog this long goes at once, slot or not: a fast, busy line would otherwise
// fill a station's receiver (LineDecoder::MAX_LINE) within a round. About as long
// as a round of the budget at 256 stations, so those wake about five times a second.
constexpr std::size_t FULL_BATCH = 2048;
// Batches for idle stations go out on this grid, so one hub wake-up serves several:
// the hub wakes for them at most a thousand times a second, whatever the bus.
constexpr Nanos BATCH_TICK = MILLISECOND;
constexpr Nanos MAX_HOLD = 20 * MILLISECOND;
constexpr Nanos LINE_QUIET = 5 * MILLISECOND;

// What the hub knows of one listener when it decides when to write to it.
struct Backlog {
  bool monitor = false;
  bool in_conversation = false;   // one of the last two distinct senders
  bool waiting_to_write = false;  // its socket was full: EPOLLOUT will tell
  bool has_garbles = false;       // collision notices wait for it
  std::size_t queued = 0;         // characters in its outbox
  Nanos first_queued = 0;         // hub time the oldest of them came in
  Nanos newest_end = 0;           // end of the stop bit of the newest
  Nanos quiet_at = 0;             // stamp by which the sender has gone quiet
  bool has_line_end = false;      // a CR is among them
  Nanos last_flush = 0;
  std::uint32_t slot = 0;         // its place in the round of batches
  // A pty station or a bridge: a program or a real line beyond it keeps its own
  // time (inter-character time-outs, the wire), so it never gets batches.
  bool outside = false;
};

// Listeners that joined together would each fill a full batch at the same character
// and all wake at once, holding up the station a line names behind them: a
// listener's first full batch comes at its own threshold, and the equal periods
// after it keep them apart.
std::size_t first_full_batch(std::uint32_t slot);

// Whether the listener gets batches of whole lines rather than each character.
bool batched(const Backlog& b, std::size_t stations);

// The hub time at which the listener is next written to (0: now; NEVER: nothing
// to write, or it must wait for its socket), on a bus of `stations` stations.
Nanos flush_deadline(const Backlog& b, std::size_t stations);

// The round of batches on a bus of `stations` stations, worked out once a turn for
// every listener: the hub works out each listener's deadline every turn.
class BatchRound {
 public:
  explicit BatchRound(std::size_t stations);
  // The first time from `at` on that is the listener's tick in the round.
  Nanos next_tick(Nanos at, std::uint32_t slot);

 private:
  Nanos length_;
  std::uint32_t ticks_;
  bool known_ = false;
  Nanos last_at_ = 0;
  Nanos last_into_ = 0;  // how far into its round last_at_ is
};

// The same, in that round.
Nanos flush_deadline(const Backlog& b, std::size_t stations, BatchRound& round);

// How many of the queued characters go out now: all of them, or for a batched
// listener up to the last line end (all when there is none).
std::size_t deliverable(std::span<const CharRecord> queued, bool whole_lines);
// The same for a queue that lies in runs, one after the other.
std::size_t deliverable(std::span<const std::span<const CharRecord>> runs, bool whole_lines);

bool is_line_end(const CharRecord& r);

// The line a sender is putting on the bus, read as a station reads it (the line's
// end, its cut after LINE_KEPT characters, the first four bytes of the station's
// buffer with what a short line leaves there from the one before), to see which
// station it names by the station's own command_addr.
class LineHead {
 public:
  // Takes the sender's next character. Once the line's address is settled (at its
  // fourth character, or at its end when shorter): the address it names, or
  // NO_ADDRESS for a line that is no command; otherwise nothing.
  std::optional<std::int32_t> take(const CharRecord& r);
  // A command whose address is not settled yet: it may name anyone.
  bool naming() const;
  // A line that is no command, known from its first character.
  bool answer() const;

 private:
  std::optional<std::int32_t> named() const;

  std::array<std::uint8_t, 4> head_{};  // as the station's line buffer begins
  std::size_t len_ = 0;                 // characters of the line so far
};

}  // namespace rs485::bus

#endif
