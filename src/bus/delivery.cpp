#include "bus/delivery.h"

#include <algorithm>

namespace rs485::bus {

namespace {

constexpr std::uint8_t CR = 0x0D;

}  // namespace

bool is_line_end(const CharRecord& r) { return (r.byte & 0x7F) == CR; }

bool batched(const Backlog& b, std::size_t stations) {
  return !b.monitor && stations > SMALL_BUS && !b.in_conversation;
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
  Nanos spacing = Nanos(stations) * SECOND / WAKEUP_BUDGET;
  Nanos at = std::max(ready, b.last_flush + spacing);
  return (at + BATCH_TICK - 1) / BATCH_TICK * BATCH_TICK;
}

std::size_t deliverable(std::span<const CharRecord> queued, bool whole_lines) {
  if (!whole_lines || queued.size() >= IDLE_BATCH) return queued.size();
  auto cr = std::find_if(queued.rbegin(), queued.rend(), is_line_end);
  if (cr == queued.rend()) return queued.size();
  return static_cast<std::size_t>(queued.rend() - cr);
}

}  // namespace rs485::bus
