/*
 * Checks which characters on a shared line spoil one another, first through find_overlaps and
 * expired on hand-built queues, then through RecentLine, which keeps its queue between calls. The
 * tables place characters by start time and sender, in fractions of one character's length. The
 * last test adds to a single RecentLine, so its later expectations depend on what earlier
 * additions left there.
 */
#include "wire/collision.h"

#include <gtest/gtest.h>

#include <vector>

namespace rs485::bus {
namespace {

const Frame B9600{12, UART_LCR_WLEN8};
const Frame B1200{96, UART_LCR_WLEN8};
constexpr Nanos T = SECOND;
// Offsets in CT are whole characters only at B9600: a B1200 character has eight times the divisor
// and lasts 8 * CT.
const Nanos CT = B9600.char_time();
constexpr int A = 5, B = 6, GONE = -1;

RecentChar on_line(Nanos start, int sender, bool garbled = false, const Frame& f = B9600) {
  CharRecord r = CharRecord::sent(0, f, start);
  r.flags = garbled ? CHAR_GARBLED : 0;
  return RecentChar{r, sender};
}

TEST(collision, a_character_garbles_only_what_another_sender_had_on_the_line_at_the_same_time) {
  struct Case {
    const char* what;
    std::vector<RecentChar> recent;
    RecentChar next;
    bool garbled;
    // Indexes into `recent` of clean characters the new one spoils; one garbled before is left
    // out, yet still sets `garbled`.
    std::vector<std::size_t> newly;
  };
  // In the slow case B drives the line from T to T + 8 * CT, across the new character at T + 5 *
  // CT, and the other two are A's own. In the last case index 1 is A's own and index 2 was garbled
  // before, leaving 0 and 3.
  const std::vector<Case> cases = {
      {"an empty line", {}, on_line(T, A), false, {}},
      {"another sender, half a character before", {on_line(T - CT / 2, B)}, on_line(T, A), true, {0}},
      {"another sender, in step", {on_line(T, B)}, on_line(T, A), true, {0}},
      {"its own previous character", {on_line(T - CT / 2, A)}, on_line(T, A), false, {}},
      {"back to back: a stop bit ending as the next start bit begins", {on_line(T - CT, B)}, on_line(T, A), false,
       {}},
      {"starting as this one ends", {on_line(T + CT, B)}, on_line(T, A), false, {}},
      {"already garbled: collides, but is not news", {on_line(T, B, true)}, on_line(T, A), true, {}},
      {"a sender that has left still drove the line", {on_line(T, GONE)}, on_line(T, A), true, {0}},
      {"a slow character spans several fast ones",
       {on_line(T, B, false, B1200), on_line(T + 3 * CT, A), on_line(T + 9 * CT, A)}, on_line(T + 5 * CT, A),
       true, {0}},
      {"each overlapping sender once",
       {on_line(T - CT / 2, B), on_line(T, A), on_line(T + CT / 2, 7, true), on_line(T + CT / 3, 8)},
       on_line(T, A), true, {0, 3}},
  };
  for (const Case& c : cases) {
    std::deque<RecentChar> recent(c.recent.begin(), c.recent.end());
    Overlaps o = find_overlaps(recent, c.next.rec, c.next.sender);
    EXPECT_EQ(o.garbled, c.garbled) << c.what;
    EXPECT_EQ(o.newly, c.newly) << c.what;
  }
}

TEST(collision, characters_past_the_window_leave_from_the_front_only) {
  struct Case {
    const char* what;
    std::vector<Nanos> starts;
    std::size_t want;
  };
  // A character ending more than COLLISION_WINDOW before T can no longer collide.
  const Nanos old = T - COLLISION_WINDOW - CT - 1, edge = T - COLLISION_WINDOW - CT;
  // `old` ends 1 ns before the window and `edge` exactly on it, so {old, edge} gives 1. Counting
  // stops at the first character that stays, hence 0 for {T, old}.
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"all recent", {T - CT, T}, 0},
      {"the old ones", {old, old, T}, 2},
      {"exactly at the window's edge stays", {old, edge}, 1},
      {"an old one behind a recent one waits its turn", {T, old}, 0},
  };
  for (const Case& c : cases) {
    std::deque<RecentChar> recent;
    for (Nanos s : c.starts) recent.push_back(on_line(s, B));
    EXPECT_EQ(expired(recent, T), c.want) << c.what;
  }
}

// Many characters at one instant (from one sender, or many) cannot pile up: the
// line keeps the newest, and a collision with them is still seen.
TEST(collision, the_recent_line_stays_bounded_and_still_sees_collisions) {
  RecentLine line;
  for (int i = 0; i < 100'000; i++) {
    CharRecord r = on_line(T, i % 2 == 0 ? A : B).rec;
    line.add(r, i % 2 == 0 ? A : B);
  }
  EXPECT_LE(line.size(), RecentLine::MAX_CHARS);
  CharRecord late = on_line(T + CT / 2, 7).rec;
  EXPECT_TRUE(line.add(late, 7).empty());  // all it overlaps were garbled already
  EXPECT_TRUE(late.garbled());
  // `late` ends at T + 1.5 * CT, so this start is free of it, and `over` then finds exactly one
  // clean character to garble.
  CharRecord clear = on_line(T + 2 * CT, A).rec;
  line.add(clear, A);
  EXPECT_FALSE(clear.garbled());
  CharRecord over = on_line(T + 2 * CT + CT / 2, B).rec;
  auto newly = line.add(over, B);
  ASSERT_EQ(newly.size(), 1u);
  EXPECT_EQ(newly[0].rec.start, T + 2 * CT);
  EXPECT_TRUE(over.garbled());
}

}  // namespace
}  // namespace rs485::bus
