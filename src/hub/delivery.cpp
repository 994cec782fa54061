#include "hub/delivery.h"

#include <algorithm>

#include "wire/line_decode.h"
#include "common/station_line.h"

namespace rs485::bus {

static_assert(FULL_BATCH * 4 <= LineDecoder::MAX_LINE, "a station holds several full batches");

bool is_line_end(const CharRecord& r) { return (r.byte & 0x7F) == LINE_CR; }

// Consecutive slots land a prime stride apart: 2,048 listeners that joined together
// get 2,048 different first thresholds, from 1 character to a whole full batch.
std::size_t first_full_batch(std::uint32_t slot) {
  constexpr std::uint64_t STRIDE = 797;
  static_assert(STRIDE % 2 == 1 && (FULL_BATCH & (FULL_BATCH - 1)) == 0, "the stride visits every threshold");
  return FULL_BATCH - static_cast<std::size_t>(slot * STRIDE % FULL_BATCH);
}

bool batched(const Backlog& b, std::size_t stations) {
  return !b.monitor && !b.outside && stations > SMALL_BUS && !b.in_conversation;
}

BatchRound::BatchRound(std::size_t stations)
    : length_(std::max(BATCH_TICK, Nanos(stations) * SECOND / WAKEUP_BUDGET / BATCH_TICK * BATCH_TICK)),
      ticks_(static_cast<std::uint32_t>(length_ / BATCH_TICK)) {}

// The round is whole ticks, so the phase takes a narrow division, and most
// listeners wait for the same line end, so the last wide one is kept.
Nanos BatchRound::next_tick(Nanos at, std::uint32_t slot) {
  Nanos phase = Nanos(slot % ticks_) * BATCH_TICK;
  if (!known_ || at != last_at_) {
    known_ = true;
    last_at_ = at;
    last_into_ = at % length_;
  }
  Nanos wait = phase + length_ - last_into_;
  return at + (wait >= length_ ? wait - length_ : wait);
}

Nanos flush_deadline(const Backlog& b, std::size_t stations) {
  BatchRound round(stations);
  return flush_deadline(b, stations, round);
}

Nanos flush_deadline(const Backlog& b, std::size_t stations, BatchRound& round) {
  if (b.waiting_to_write) return NEVER;
  if (b.has_garbles) return 0;
  if (b.queued == 0) return NEVER;
  if (b.monitor) return b.first_queued + MONITOR_PERIOD;
  if (!batched(b, stations)) return 0;
  // A whole line goes once its last stop bit has passed, so the listener finds
  // every character of it already due and reads them all in one wake-up.
  // The rest of a line waits until its sender has plainly stopped: a station handed
  // half a line would count status reads (and burn time) until the rest came.
  Nanos ready = std::max(b.quiet_at, b.newest_end + LINE_QUIET);
  if (b.has_line_end || b.queued >= IDLE_BATCH) ready = b.newest_end;
  ready = std::min(ready, b.first_queued + MAX_HOLD);
  if (b.queued >= (b.last_flush == 0 ? first_full_batch(b.slot) : FULL_BATCH)) {
    return std::max(ready, b.last_flush + 1);
  }
  // One batch per round, in the listener's own tick of it: at most the budget's
  // wake-ups a second, spread evenly over the round.
  return round.next_tick(std::max(ready, b.last_flush + 1), b.slot);
}

std::optional<std::int32_t> LineHead::take(const CharRecord& r) {
  // The station's UART at the sender's frame reads the data bits the wire carries.
  auto c = static_cast<std::uint8_t>(r.byte & ((1u << r.frame().data_bits()) - 1));
  if (c == LINE_CR) {
    // The driver ends the line with a NUL; a short line leaves the rest as it was.
    if (len_ < head_.size()) head_[len_] = 0;
    bool settled = len_ >= head_.size();
    len_ = 0;
    return settled ? std::nullopt : named();
  }
  if (len_ < head_.size()) head_[len_] = c;
  len_++;
  std::optional<std::int32_t> out = len_ == head_.size() ? named() : std::nullopt;
  if (len_ == static_cast<std::size_t>(LINE_KEPT)) len_ = 0;  // cut: what follows is read as a line
  return out;
}

bool LineHead::naming() const { return len_ > 0 && len_ < head_.size() && head_[0] == CMD_MARK; }

bool LineHead::answer() const { return len_ > 0 && head_[0] != CMD_MARK; }

std::optional<std::int32_t> LineHead::named() const {
  if (head_[0] != CMD_MARK) return NO_ADDRESS;
  return command_addr(&head_[1]);
}

std::size_t deliverable(std::span<const CharRecord> queued, bool whole_lines) {
  return deliverable(std::span<const std::span<const CharRecord>>(&queued, 1), whole_lines);
}

std::size_t deliverable(std::span<const std::span<const CharRecord>> runs, bool whole_lines) {
  std::size_t total = 0;
  for (std::span<const CharRecord> r : runs) total += r.size();
  // A batched listener handed half a line would count status reads until the rest
  // came: even a long backlog goes up to its last line end only.
  if (!whole_lines) return total;
  std::size_t after = 0;  // in the runs after the one looked through
  for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
    auto cr = std::find_if(r->rbegin(), r->rend(), is_line_end);
    if (cr != r->rend()) return total - after - static_cast<std::size_t>(cr - r->rbegin());
    after += r->size();
  }
  return total;
}

}  // namespace rs485::bus
