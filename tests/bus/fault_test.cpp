/*
 * Exercises deliberate disturbance of bus traffic: flips and drops decided per character, a line
 * held low, bursts of noise, and the text that reports them. Requests reach a FaultInjector
 * through configure, which changes only the settings they name; characters then go through pass,
 * while babble is fetched by asking next_due and calling take_due at that time. Decisions come
 * from a seeded generator, so tests can compare whole runs for equality, and the counts in status
 * keep adding up across a reseed.
 */
#include "hub/fault.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "wire/line_decode.h"

namespace rs485::bus {
namespace {

const Frame B9600{12, UART_LCR_WLEN8};
const Frame B115200{1, UART_LCR_WLEN8};
const Frame B9600_5E1{12, UART_LCR_PARITY | UART_LCR_EPAR};  // 5 data bits
constexpr Nanos T0 = 7 * SECOND;

// `n` characters of one station's text at `f`, back to back from T0.
std::vector<CharRecord> traffic(std::size_t n, const Frame& f = B9600) {
  std::vector<CharRecord> out;
  for (std::size_t i = 0; i < n; i++) {
    out.push_back(CharRecord::sent(static_cast<std::uint8_t>('A' + i % 26), f, T0 + i * f.char_time()));
  }
  return out;
}

FaultRequest request(std::uint32_t changes, FaultSettings s = {}, Nanos hold = 0) {
  return FaultRequest{changes, 0, s, hold};
}

struct Decisions {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> flags;
  bool operator==(const Decisions&) const = default;
};

Decisions run(FaultInjector& faults, const std::vector<CharRecord>& records) {
  Decisions d;
  // Taken by value because pass changes the record in place; the caller's traffic stays intact for
  // the next injector.
  for (CharRecord r : records) {
    faults.pass(r);
    d.bytes.push_back(r.byte);
    d.flags.push_back(r.flags);
  }
  return d;
}

TEST(fault_judge, flips_one_data_bit_or_drops_as_often_as_asked) {
  struct Case {
    double flip, drop;
    Frame frame;
    double flipped, dropped;  // the share expected of each
  };
  // Drop wins over flip: with both at 1 nothing is left to flip, and 0.1 with 0.2 flips 0.1 * (1 -
  // 0.2) = 0.08 of the characters.
  const Case cases[] = {
      {0, 0, B9600, 0, 0},       {1, 0, B9600, 1, 0},          {1, 0, B9600_5E1, 1, 0},
      {1, 1, B9600, 0, 1},       {0.05, 0, B9600, 0.05, 0},    {0.1, 0.2, B9600, 0.08, 0.2},
  };
  // At a share of 0.2 the standard deviation over 20000 characters is about 0.003, so the 0.01
  // tolerance is wide enough; the fixed seed makes the outcome repeatable anyway.
  constexpr std::size_t N = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flip " << c.flip << " drop " << c.drop << " lcr " << int(c.frame.lcr));
    FaultSettings s{c.flip, c.drop, 0, 0, 0, {}};
    FaultRng rng(99);
    std::size_t flipped = 0, dropped = 0;
    for (const CharRecord& r : traffic(N, c.frame)) {
      Verdict v = judge(s, rng, r);
      if (v.fate == Fate::drop) dropped++;
      if (v.fate != Fate::flip) {
        EXPECT_EQ(v.byte, r.byte);
        continue;
      }
      flipped++;
      unsigned diff = v.byte ^ r.byte;
      ASSERT_EQ(std::popcount(diff), 1) << int(r.byte) << " -> " << int(v.byte);
      // With 5 data bits the difference must stay below 32, so a flip in bits 5 to 7, which never
      // go on the wire, would show up here.
      ASSERT_LT(diff, 1u << c.frame.data_bits()) << "only data bits flip";
    }
    EXPECT_NEAR(double(flipped) / N, c.flipped, 0.01);
    EXPECT_NEAR(double(dropped) / N, c.dropped, 0.01);
  }
  // Nothing on, nothing drawn: the generator stays where it was.
  FaultRng untouched(5), fresh(5);
  judge(FaultSettings{}, untouched, traffic(1)[0]);
  EXPECT_EQ(untouched.next(), fresh.next());
}

TEST(fault_injector, the_same_seed_gives_the_same_faults_to_the_same_characters) {
  auto records = traffic(2000);
  FaultSettings s{0.1, 0.05, 0, 42, 0, {}};
  // The constructor seeds differ on purpose: the seed in the request has to replace them, and the
  // later configure time of `b` must make no difference.
  FaultInjector a(1), b(2), other(3);
  a.configure(request(FAULT_FLIP | FAULT_DROP | FAULT_SEED, s), T0);
  b.configure(request(FAULT_FLIP | FAULT_DROP | FAULT_SEED, s), T0 + SECOND);
  s.seed = 43;
  other.configure(request(FAULT_FLIP | FAULT_DROP | FAULT_SEED, s), T0);
  Decisions first = run(a, records);
  EXPECT_EQ(first, run(b, records));
  EXPECT_NE(first, run(other, records));
  // Seeding again starts the same sequence again.
  a.configure(request(FAULT_SEED, FaultSettings{0, 0, 0, 42, 0, {}}), T0);
  // The reseeding request carries flip and drop as 0 but names only the seed, so the old
  // probabilities still apply.
  EXPECT_EQ(run(a, records), first);
  FaultCounts n = a.status(T0).counts;
  // Twice the first run, because `a` has passed the same traffic twice and reseeding leaves the
  // counts alone.
  EXPECT_EQ(n.flipped, 2 * std::size_t(std::count(first.flags.begin(), first.flags.end(), CHAR_FLIPPED)));
  EXPECT_EQ(n.dropped, 2 * std::size_t(std::count(first.flags.begin(), first.flags.end(), CHAR_DROPPED)));
}

TEST(fault_injector, each_request_changes_what_it_names_and_clear_goes_first) {
  FaultInjector f(7);
  f.configure(request(FAULT_FLIP | FAULT_DELAY, FaultSettings{0.5, 0, 300 * MICROSECOND, 0, 0, {}}), T0);
  // The 0.9 for flip is not named in the change bits, so the 0.5 set before must survive.
  f.configure(request(FAULT_DROP, FaultSettings{0.9, 0.25, 0, 0, 0, {}}), T0);
  FaultSettings now = f.status(T0).settings;
  EXPECT_EQ(now.flip, 0.5);
  EXPECT_EQ(now.drop, 0.25);
  EXPECT_EQ(f.delay(), 300 * MICROSECOND);
  EXPECT_EQ(now.seed, 7u);
  // Were clearing done last, it would wipe the drop set by this same request; done first, it
  // removes flip and delay and leaves drop at 0.5.
  f.configure(request(FAULT_CLEAR | FAULT_DROP, FaultSettings{0, 0.5, 0, 0, 0, {}}), T0);
  now = f.status(T0).settings;
  EXPECT_EQ(now.flip, 0);
  EXPECT_EQ(now.drop, 0.5);
  EXPECT_EQ(f.delay(), 0u);
  // What no client of ours sends is held to the range.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN compares false with both bounds, so std::clamp alone would let it through; it has to end
  // up as 0.
  f.configure(request(FAULT_FLIP | FAULT_DROP | FAULT_DELAY, FaultSettings{5, nan, ~Nanos{0}, 0, 0, {}}), T0);
  now = f.status(T0).settings;
  EXPECT_EQ(now.flip, 1);
  EXPECT_EQ(now.drop, 0);
  EXPECT_EQ(f.delay(), MAX_DELAY);
}

// What a receiver makes of a hold: one break, the line low all along, then idle.
TEST(fault_hold, a_receiver_sees_one_break_for_the_whole_hold) {
  // The shortest is 9.6 bit times at 9600 baud, just past the middle of the stop bit of a ten-bit
  // character, so it still has to read as a break there.
  const Nanos lengths[] = {1 * MILLISECOND, 250 * MILLISECOND, 1300 * MILLISECOND};
  for (Nanos length : lengths) {
    for (const Frame& rx : {B9600, B115200}) {
      SCOPED_TRACE(testing::Message() << length << " ns at divisor " << rx.divisor);
      auto pieces = hold_low_pieces(T0, length);
      ASSERT_FALSE(pieces.empty());
      std::vector<LineChar> line;
      for (const CharRecord& p : pieces) {
        EXPECT_EQ(p.flags, CHAR_INJECTED | CHAR_HELD_LOW);
        line.push_back(LineChar{p.start, p.frame(), p.byte, false, 0});
      }
      // Pieces are built from whole divisors, so the low may outlast the request by up to one
      // divisor step per piece.
      Nanos slack = pieces.size() * HOLD_NS_PER_DIVISOR;
      // Samples about 97 instants across the hold to catch a gap between pieces; the + 1 keeps the
      // step above zero.
      for (Nanos t = T0; t < T0 + length; t += length / 97 + 1) ASSERT_TRUE(line_low(line, t)) << t - T0;
      EXPECT_FALSE(line_low(line, T0 + length + slack));
      auto got = decode_line(line, rx);
      // Many pieces must still give one break: the receiver waits for the line to go high before
      // it looks for another start bit.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].rx.byte, 0);
      EXPECT_EQ(got[0].rx.errors, UART_LSR_BI | UART_LSR_FE);
    }
  }
  EXPECT_TRUE(hold_low_pieces(T0, 0).empty());
}

TEST(fault_babble, bursts_come_at_the_buses_rates_now_and_then_until_cleared) {
  const std::vector<Frame> bus = {B9600, B115200};
  FaultInjector a(1), b(1);
  for (FaultInjector* f : {&a, &b}) f->configure(request(FAULT_BABBLE, FaultSettings{0, 0, 0, 0, 1, {}}), T0);
  std::vector<CharRecord> sent, again;
  Nanos last_start = T0;
  for (int burst = 0; burst < 20; burst++) {
    auto due = a.next_due();
    ASSERT_TRUE(due);
    // Gaps run from the end of the last burst, not its start, so a long burst does not eat into
    // the quiet that follows.
    Nanos gap_from = sent.empty() ? T0 : sent.back().end();
    EXPECT_GE(*due - gap_from, BABBLE_MIN_GAP);
    EXPECT_LE(*due - gap_from, BABBLE_MAX_GAP);
    std::size_t before = sent.size();
    a.take_due(*due, bus, sent);
    // `b` shares the constructor seed and is asked at the same instants, so its bytes must match
    // those of `a`.
    b.take_due(*due, bus, again);
    ASSERT_GT(sent.size(), before);
    ASSERT_LE(sent.size() - before, BABBLE_MAX_BYTES);
    for (std::size_t i = before; i < sent.size(); i++) {
      const CharRecord& r = sent[i];
      EXPECT_EQ(r.flags, CHAR_INJECTED);
      EXPECT_TRUE(r.frame() == B9600 || r.frame() == B115200);
      EXPECT_TRUE(r.frame() == sent[before].frame()) << "one rate a burst";
      EXPECT_EQ(r.start, sent[before].start + (i - before) * r.frame().char_time());
    }
    EXPECT_GT(sent[before].start, last_start);
    last_start = sent[before].start;
  }
  ASSERT_EQ(sent.size(), again.size());
  for (std::size_t i = 0; i < sent.size(); i++) EXPECT_EQ(sent[i].byte, again[i].byte);
  EXPECT_EQ(a.status(T0).counts.babbled, sent.size());
  a.configure(request(FAULT_CLEAR), last_start);
  EXPECT_FALSE(a.next_due());
}

TEST(fault_summary, names_what_is_on_and_what_was_injected) {
  FaultStatus s;
  EXPECT_EQ(fault_summary(s), "none");
  // With no fault on, the summary lists every counter, zeros too; with some on, as below, it shows
  // only their own counts, so the one drop disappears.
  s.counts = FaultCounts{3, 1, 0, 2, 40};
  EXPECT_EQ(fault_summary(s), "none (so far 3 flipped, 1 dropped, 0 delayed, 2 holds low, 40 babbled)");
  s.settings = FaultSettings{0.05, 0, 500 * MICROSECOND, 9, 1, {}};
  s.hold_left = 250 * MILLISECOND;
  EXPECT_EQ(fault_summary(s), "flip 0.05 (3 so far), delay 500 us (0 so far), stuck-low 250 ms left (2 holds so far), "
                              "babble (40 bytes so far), seed 9");
}

}  // namespace
}  // namespace rs485::bus
