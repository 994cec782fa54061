#include "hub/delivery.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <vector>

#include "common/station_line.h"

namespace rs485::bus {
namespace {

constexpr Nanos T = SECOND;  // on the batch grid
constexpr std::size_t BIG_BUS = 5;  // a share of the wake-up budget: a round of 5 ms, five ticks

// A station of a big bus, outside the exchange, with a few characters queued
// since T whose last stop bit passed at T + 100 us, flushed long ago.
Backlog idle_station() {
  Backlog b;
  b.queued = 5;
  b.first_queued = T;
  b.newest_end = T + 100 * MICROSECOND;
  b.quiet_at = T + MILLISECOND;
  return b;
}

TEST(delivery, each_listener_is_written_to_when_its_kind_and_backlog_say) {
  struct Case {
    const char* what;
    Backlog b;
    std::size_t stations;
    Nanos want;
  };
  auto with = [](auto change) {
    Backlog b = idle_station();
    change(b);
    return b;
  };
  const std::vector<Case> cases = {
      {"a full socket waits for EPOLLOUT, garbles or not",
       with([](Backlog& b) { b.waiting_to_write = b.has_garbles = true; }), BIG_BUS, NEVER},
      {"collision notices go at once", with([](Backlog& b) { b.has_garbles = true; b.queued = 0; }), BIG_BUS, 0},
      {"nothing queued", with([](Backlog& b) { b.queued = 0; }), BIG_BUS, NEVER},
      {"a monitor every period", with([](Backlog& b) { b.monitor = true; }), 2, T + MONITOR_PERIOD},
      {"on a small bus everyone at once", idle_station(), SMALL_BUS, 0},
      {"the exchange at once on a big bus", with([](Backlog& b) { b.in_conversation = true; }), BIG_BUS, 0},
      {"a pty station or a bridge at once on a big bus", with([](Backlog& b) { b.outside = true; }), BIG_BUS, 0},
      {"half a line waits until its sender is plainly quiet, in its slot", idle_station(), BIG_BUS,
       T + 10 * MILLISECOND},
      {"or until the sender's own quiet time, if later", with([](Backlog& b) { b.quiet_at = T + 12 * MILLISECOND; }),
       BIG_BUS, T + 15 * MILLISECOND},
      {"a whole line in the first slot after its last stop bit", with([](Backlog& b) { b.has_line_end = true; }),
       BIG_BUS, T + 5 * MILLISECOND},
      {"a long run without CR the same", with([](Backlog& b) { b.queued = IDLE_BATCH; }), BIG_BUS,
       T + 5 * MILLISECOND},
      {"a full batch once its last stop bit has passed, slot or not",
       with([](Backlog& b) { b.queued = FULL_BATCH; b.has_line_end = true; }), BIG_BUS, T + 100 * MICROSECOND},
      {"the next slot a tick later", with([](Backlog& b) { b.has_line_end = true; b.slot = 1; }), BIG_BUS,
       T + BATCH_TICK},
      {"slots wrap around the round", with([](Backlog& b) { b.has_line_end = true; b.slot = 6; }), BIG_BUS,
       T + BATCH_TICK},
      {"flushed in its slot, a listener waits a whole round",
       with([](Backlog& b) { b.has_line_end = true; b.slot = 1; b.last_flush = T + BATCH_TICK + 30 * MICROSECOND; }),
       BIG_BUS, T + 5 * MILLISECOND + BATCH_TICK},
      {"never held past MAX_HOLD", with([](Backlog& b) { b.first_queued = T - 18 * MILLISECOND; }), BIG_BUS,
       T + 5 * MILLISECOND},
      {"no sooner than the wake-up budget allows",
       with([](Backlog& b) { b.has_line_end = true; b.last_flush = T; }), BIG_BUS, T + 5 * MILLISECOND},
      {"whose share shrinks as the bus grows", with([](Backlog& b) { b.has_line_end = true; b.last_flush = T; }),
       25, T + 25 * MILLISECOND},
  };
  for (const Case& c : cases) EXPECT_EQ(flush_deadline(c.b, c.stations), c.want) << c.what;
  // The hub works out every listener of a turn in one round: what it keeps from one
  // listener to the next changes nobody's deadline, in either order.
  for (std::size_t stations : {BIG_BUS, std::size_t{25}}) {
    BatchRound forward(stations), backward(stations);
    for (const Case& c : cases) {
      if (c.stations == stations) {
        EXPECT_EQ(flush_deadline(c.b, stations, forward), c.want) << c.what;
      }
    }
    for (auto c = cases.rbegin(); c != cases.rend(); ++c) {
      if (c->stations == stations) {
        EXPECT_EQ(flush_deadline(c->b, stations, backward), c->want) << c->what;
      }
    }
  }
}

std::vector<CharRecord> chars(std::string_view text) {
  std::vector<CharRecord> out;
  for (char c : text) {
    out.push_back(CharRecord::sent(static_cast<std::uint8_t>(c), Frame{}, 0));  // 8N1
  }
  return out;
}

// Listeners that joined together see the same backlog grow: had they the same full
// batch, they would all wake at one character, a herd that holds up the station a
// line names. Each takes its first at its own size; after that, a whole full batch.
TEST(delivery, listeners_that_joined_together_take_their_first_full_batch_apart) {
  constexpr std::size_t EVERY_ADDRESS = 4095;  // a round of 4 s: no batch short of full goes at once
  auto goes_at_once = [](std::uint32_t slot, std::size_t queued, Nanos last_flush) {
    Backlog b = idle_station();
    b.slot = slot;
    b.queued = queued;
    b.has_line_end = true;
    b.last_flush = last_flush;
    return flush_deadline(b, EVERY_ADDRESS) == b.newest_end;
  };
  std::set<std::size_t> firsts;
  for (std::uint32_t slot = 0; slot < FULL_BATCH; slot++) {
    std::size_t lo = 1, hi = FULL_BATCH;  // the smallest backlog that goes at once
    ASSERT_TRUE(goes_at_once(slot, hi, 0));
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (goes_at_once(slot, mid, 0)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    firsts.insert(lo);
    EXPECT_FALSE(goes_at_once(slot, FULL_BATCH - 1, T - MILLISECOND)) << "slot " << slot;
    EXPECT_TRUE(goes_at_once(slot, FULL_BATCH, T - MILLISECOND)) << "slot " << slot;
  }
  EXPECT_EQ(firsts.size(), FULL_BATCH);  // every size from 1 to a full batch, once
}

TEST(delivery, a_batch_ends_at_the_last_line_end) {
  struct Case {
    std::string text;
    bool whole_lines;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"01 OK\r02", false, 8},
      {"01 OK\r02", true, 6},
      {"01\r02\r0", true, 6},
      {"01 O", true, 4},  // no line end at all: what there is
      {"01\x8d" "02", true, 3},  // CR with bit 7 set, as 8N1 carries 7-bit text
      {std::string(IDLE_BATCH, 'x') + "\ry", true, IDLE_BATCH + 1},  // a long backlog the same
      {std::string(IDLE_BATCH + 1, 'x'), true, IDLE_BATCH + 1},
  };
  for (const Case& c : cases) {
    auto q = chars(c.text);
    EXPECT_EQ(deliverable(q, c.whole_lines), c.want) << testing::PrintToString(c.text) << " " << c.whole_lines;
    // A queue in runs (the log's ring wraps, a station skips what it sent) ends
    // where it would in one piece, wherever it is cut, empty runs and all.
    std::span<const CharRecord> all(q);
    for (std::size_t a = 0; a <= q.size(); a++) {
      for (std::size_t b = a; b <= q.size(); b++) {
        const std::vector<std::span<const CharRecord>> runs = {all.first(a), all.subspan(a, b - a),
                                                                all.subspan(a, 0), all.subspan(b)};
        EXPECT_EQ(deliverable(runs, c.whole_lines), c.want)
            << testing::PrintToString(c.text) << " cut at " << a << " and " << b;
      }
    }
  }
}

TEST(delivery, a_line_names_the_station_that_answers_it) {
  struct Case {
    std::string text;
    std::vector<std::int32_t> named;  // what each line gives once its address is settled
  };
  const std::string cut(LINE_KEPT, 'x');
  const std::vector<Case> cases = {
      {"&001HELLO", {1}},
      {"&00A\r&0FF\r&FFF", {10, 255, 4095}},
      {"&00a\r&0/q\r&1#1", {49, 49, 49}},  // any byte counts from '0', as the station reads it
      {"&00\xe1\r&00\x8d\r&\xff\xff\xff", {177, 93, -9025}},  // 8 bits, in 16 as it compares
      {"Echo from remote_PC_1\r", {NO_ADDRESS}},
      {"&00", {}},  // settled only at its end
      {"&00\r&0\r", {-48, -816}},
      {"&001HI\r&3\r", {1, 1}},  // a short line keeps what the one before left in the buffer
      {"\r", {NO_ADDRESS}},
      {cut + "&031\r", {NO_ADDRESS, 49}},  // the station cuts a long line: the rest is a line
      {cut + "\r", {NO_ADDRESS, NO_ADDRESS}},
  };
  for (const Case& c : cases) {
    LineHead head;
    std::vector<std::int32_t> named;
    for (const CharRecord& r : chars(c.text)) {
      if (auto a = head.take(r)) named.push_back(*a);
    }
    EXPECT_EQ(named, c.named) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace rs485::bus
