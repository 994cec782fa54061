// The hub's relay step fed any records from a few senders: the check on what a
// station sent, the station each line names, collisions on the recent line,
// queueing and delivery to listeners and a TCP station's receiver. Each step must
// end with bounded work and state.
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "wire/collision.h"
#include "hub/delivery.h"
#include "hub/record_check.h"
#include "wire/tcp_station.h"
#include "fuzz_input.h"

using namespace rs485;
using namespace rs485::bus;

namespace {

constexpr int SENDERS = 4;
constexpr std::size_t MAX_QUEUE = 4096;

struct Listener {
  std::vector<CharRecord> outbox;
  Nanos first_queued = 0;
  Nanos last_flush = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  Nanos now = 1'000 * SECOND;
  Nanos line_free[SENDERS] = {};
  RecentLine recent;
  LineHead heads[SENDERS];
  Listener listeners[SENDERS];
  TcpStation tcp(Frame{in.take<std::uint32_t>() % Frame::MAX_DIVISOR + 1, in.take<std::uint8_t>()});
  std::string to_peer;
  std::uint64_t heard = 0;
  std::uint32_t next_id = 1;
  for (int step = 0; step < 4096 && !in.empty(); step++) {
    std::uint8_t op = in.take<std::uint8_t>();
    int sender = op % SENDERS;
    now += in.take<std::uint16_t>() * MICROSECOND;
    CharRecord rec;
    // Mostly stamps near the hub's clock, where the interesting overlaps are.
    rec.start = (op & 0x80) ? in.take<std::uint64_t>() : now + in.take<std::int32_t>();
    rec.divisor = (op & 0x40) ? in.take<std::uint32_t>() : in.take<std::uint8_t>() + 1u;
    rec.lcr = in.take<std::uint8_t>();
    rec.byte = in.take<std::uint8_t>();
    RecordCheck check = check_record(rec, now, line_free[sender]);
    if (check.verdict != RecordVerdict::relay) continue;
    if (rec.divisor == 0 || rec.divisor > Frame::MAX_DIVISOR) std::abort();
    if (rec.start > now + MAX_STAMP_SKEW || rec.start + MAX_STAMP_SKEW < now) std::abort();
    if (rec.start < line_free[sender]) std::abort();  // a UART's characters never overlap
    line_free[sender] = rec.end();
    rec.id = next_id++;
    // A station's address has 16 bits.
    auto named = heads[sender].take(rec);
    if (named && *named != NO_ADDRESS && (*named < INT16_MIN || *named > INT16_MAX)) std::abort();
    recent.add(rec, sender);
    if (recent.size() > RecentLine::MAX_CHARS) std::abort();
    for (int l = 0; l < SENDERS; l++) {
      if (l == sender) continue;
      Listener& q = listeners[l];
      if (q.outbox.empty()) q.first_queued = now;
      if (q.outbox.size() >= MAX_QUEUE) q.outbox.erase(q.outbox.begin());
      q.outbox.push_back(rec);
      Backlog b{false, l < 2, false, false, q.outbox.size(), q.first_queued, rec.end(), rec.end(), is_line_end(rec),
                q.last_flush};
      if (flush_deadline(b, SENDERS + 2) <= now) {
        bool whole_lines = batched(b, SENDERS + 2);
        std::size_t n = deliverable(q.outbox, whole_lines);
        if (n > q.outbox.size()) std::abort();
        // The hub's queue in the log lies in runs: cut anywhere, it ends the same.
        std::span<const CharRecord> all(q.outbox);
        std::size_t cut = rec.byte % (all.size() + 1);
        const std::span<const CharRecord> runs[] = {all.first(cut), all.subspan(cut)};
        if (deliverable(runs, whole_lines) != n) std::abort();
        q.outbox.erase(q.outbox.begin(), q.outbox.begin() + static_cast<std::ptrdiff_t>(n));
        q.last_flush = now;
      }
    }
    tcp.hear(rec);
    heard++;
    std::size_t before = to_peer.size();
    tcp.take_due(now, to_peer);
    // A receiver takes in at most one character per character on the line, or
    // (a slower one sampling garbage) a few per bit: never without end.
    if (to_peer.size() - before > 64 * heard + 4096) std::abort();
    if (to_peer.size() > 65536) to_peer.clear();
  }
  return 0;
}
