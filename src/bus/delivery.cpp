#include "bus/delivery.h"

#include <algorithm>

#include "bus/line_decode.h"

namespace rs485::bus {

static_assert(FULL_BATCH * 4 <= LineDecoder::MAX_LINE, "a station holds several full batches");

namespace {

constexpr std::uint8_t CR = 0x0D;

int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_line_end(const CharRecord& r) { return (r.byte & 0x7F) == CR; }

bool batched(const Backlog& b, std::size_t stations) {
  return !b.monitor && !b.outside && stations > SMALL_BUS && !b.in_conversation;
}

Nanos flush_deadline(const Backlog& b, std::size_t stations) {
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
  if (b.queued >= FULL_BATCH) return std::max(ready, b.last_flush + 1);
  // One batch per round, in the listener's own tick of it: at most the budget's
  // wake-ups a second, spread evenly over the round.
  Nanos round = std::max(BATCH_TICK, Nanos(stations) * SECOND / WAKEUP_BUDGET / BATCH_TICK * BATCH_TICK);
  Nanos phase = Nanos(b.slot) * BATCH_TICK % round;
  Nanos at = std::max(ready, b.last_flush + 1);
  return at + (phase + round - at % round) % round;
}

std::optional<std::int32_t> LineHead::take(const CharRecord& r) {
  std::uint8_t c = r.byte & 0x7F;
  if (c == CR) {
    len_ = 0;
    return std::nullopt;
  }
  if (len_ >= head_.size()) return std::nullopt;
  head_[len_++] = c;
  if (len_ < head_.size()) return std::nullopt;
  int a = hex_digit(head_[1]), b = hex_digit(head_[2]), d = hex_digit(head_[3]);
  if (head_[0] != '&' || a < 0 || b < 0 || d < 0) return NO_ADDRESS;
  return a * 256 + b * 16 + d;
}

std::size_t deliverable(std::span<const CharRecord> queued, bool whole_lines) {
  // A batched listener handed half a line would count status reads until the rest
  // came: even a long backlog goes up to its last line end only.
  if (!whole_lines) return queued.size();
  auto cr = std::find_if(queued.rbegin(), queued.rend(), is_line_end);
  if (cr == queued.rend()) return queued.size();
  return static_cast<std::size_t>(queued.rend() - cr);
}

}  // namespace rs485::bus
