#include "wire/line_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fuzz/stepwise_decoder.h"

namespace rs485::bus {
namespace {

constexpr std::uint8_t LCR_8N1 = UART_LCR_WLEN8;
constexpr std::uint8_t LCR_7E1 = 0x02 | UART_LCR_PARITY | UART_LCR_EPAR;
constexpr std::uint8_t LCR_7N1 = 0x02;
constexpr std::uint8_t LCR_7O2 = 0x02 | UART_LCR_STOP | UART_LCR_PARITY;
const Frame B9600{12, LCR_8N1};
const Frame B19200{6, LCR_8N1};
const Frame B14400{8, LCR_8N1};
const Frame B11520{10, LCR_8N1};
const Frame B1200{96, LCR_8N1};
constexpr Nanos T0 = 1'000'000'000;

struct Expect {
  std::uint8_t byte;
  std::uint8_t errors;
};

struct Case {
  const char* what;
  std::vector<LineChar> line;
  Frame rx;
  std::vector<Expect> expect;
};

// Expected bytes worked out by hand from where the receiver's mid-bit samples fall
// in the sender's bits; the rate pairs keep every sample well inside a bit.
const std::vector<Case> CASES = {
    {"same framing: the byte as sent", {{T0, B9600, 'A'}}, B9600, {{'A', 0}}},
    {"same framing with parity and two stop bits", {{T0, Frame{96, LCR_7O2}, 'Z'}}, Frame{96, LCR_7O2}, {{'Z', 0}}},
    {"back to back", {{T0, B9600, 'O'}, {T0 + B9600.char_time(), B9600, 'K'}}, B9600, {{'O', 0}, {'K', 0}}},
    {"twice as fast: 0x00 holds the line low past the stop bit: a break",
     {{T0, B9600, 0x00}}, B19200, {{0x00, UART_LSR_BI | UART_LSR_FE}}},
    {"twice as fast: 0xFF looks like a long start bit", {{T0, B9600, 0xFF}}, B19200, {{0xFE, 0}}},
    {"slower: 14400 heard at 9600", {{T0, B14400, 0x00}}, B9600, {{0xE0, 0}}},
    {"a little faster: the stop sample lands in data, then a second start",
     {{T0, B9600, 0x0F}}, B11520, {{0x1F, UART_LSR_FE}, {0xFF, 0}}},
    {"8N1 heard as 7E1: bit 7 is taken for a wrong parity bit", {{T0, B9600, 0x61}}, Frame{12, LCR_7E1},
     {{0x61, UART_LSR_PE}}},
    {"8N1 heard as 7E1: bit 7 happens to be the right parity", {{T0, B9600, 0x63}}, Frame{12, LCR_7E1},
     {{0x63, 0}}},
    {"7N1 sender heard as 8N1: the stop bit reads as data bit 7", {{T0, Frame{12, LCR_7N1}, 0x41}}, B9600,
     {{0xC1, 0}}},
    {"a collision: both drivers' lows, flagged and inverted",
     {{T0, B9600, 0x0F, true, 1}, {T0, B9600, 0xF0, true, 2}}, B9600, {{0xFF, UART_LSR_FE}}},
    {"a collision in step: the same byte never passes for data",
     {{T0, B9600, 'E', true, 1}, {T0, B9600, 'E', true, 2}}, B9600, {{0xBA, UART_LSR_FE}}},
};

TEST(line_decode, the_receiver_samples_the_senders_waveform) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    auto got = decode_line(c.line, c.rx);
    ASSERT_EQ(got.size(), c.expect.size());
    for (std::size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].rx.byte, c.expect[i].byte) << "character " << i;
      EXPECT_EQ(got[i].rx.errors, c.expect[i].errors) << "character " << i;
    }
  }
}

TEST(line_decode, same_framing_shows_at_the_end_of_the_stop_bit) {
  auto got = decode_line(std::vector<LineChar>{{T0, B9600, 'O'}, {T0 + 3 * B9600.char_time(), B9600, 'K'}},
                         B9600);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, T0);
  EXPECT_EQ(got[0].due, T0 + B9600.char_time());
  EXPECT_EQ(got[1].due, T0 + 4 * B9600.char_time());
}

TEST(line_decode, overlapping_collided_characters_all_read_as_framing_errors) {
  std::vector<LineChar> line = {{T0, B9600, 'A', true, 1}, {T0 + B9600.bit_time() * 4, B9600, 'B', true, 2}};
  auto got = decode_line(line, B9600);
  ASSERT_FALSE(got.empty());
  for (const auto& d : got) EXPECT_TRUE(d.rx.errors & UART_LSR_FE);
}

// decode_next reads a lone character of the receiver's framing without sampling it:
// on random lines (overlaps, gaps, other rates, collisions) both ways must agree.
TEST(line_decode, the_short_way_for_a_lone_character_decodes_as_sampling_does) {
  const Frame frames[] = {B9600, B19200, Frame{12, LCR_7E1}, Frame{96, LCR_7O2}, Frame{12, 0x00}};
  std::mt19937 rng(485);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int shortcuts = 0;
  for (int run = 0; run < 20000; run++) {
    std::vector<LineChar> line;
    Nanos at = T0;
    for (int n = 1 + pick(4); n > 0; n--) {
      const Frame& f = frames[pick(3) == 0 ? pick(5) : 0];
      // Mostly back to back or apart, sometimes overlapping the one before.
      at += pick(4) == 0 ? static_cast<Nanos>(pick(1000)) * MICROSECOND : f.char_time() + static_cast<Nanos>(pick(3)) * 50 * MICROSECOND;
      line.push_back({at, f, static_cast<std::uint8_t>(rng()), pick(10) == 0, static_cast<std::uint32_t>(n)});
    }
    std::sort(line.begin(), line.end(), [](const LineChar& a, const LineChar& b) { return a.start < b.start; });
    const Frame& rx = pick(4) == 0 ? frames[pick(5)] : B9600;
    Nanos from = pick(3) == 0 ? T0 + static_cast<Nanos>(pick(3000)) * MICROSECOND : 0;
    for (int step = 0; step < 12; step++) {
      auto fast = decode_next(line, rx, from);
      auto slow = decode_sampled(line, rx, from);
      ASSERT_EQ(fast.has_value(), slow.has_value()) << run << " " << step;
      if (!fast) break;
      ASSERT_EQ(fast->ch, slow->ch) << run << " " << step;
      ASSERT_EQ(fast->resume, slow->resume) << run << " " << step;
      from = fast->resume;
      shortcuts++;
    }
  }
  EXPECT_GT(shortcuts, 20000);
}

TEST(line_decoder, shows_each_character_when_due_whatever_order_it_came_in) {
  LineDecoder d;
  d.set_frame(B9600);
  Nanos ct = B9600.char_time();
  d.add({T0 + ct, B9600, 'K', false, 2});
  d.add({T0, B9600, 'O', false, 1});
  EXPECT_EQ(d.next_due(), T0 + ct);
  EXPECT_FALSE(d.take(T0 + ct - 1));
  auto o = d.take(T0 + ct);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->byte, 'O');
  // A collision learnt of after the character came in still spoils it.
  d.garble(2);
  auto k = d.take(T0 + 2 * ct);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->byte, static_cast<std::uint8_t>(~'K'));
  EXPECT_EQ(k->errors, UART_LSR_FE);
  EXPECT_FALSE(d.take(T0 + 100 * ct));
}

// Stamps and divisors come from peers: whatever they hold, decoding ends, and a
// character that can never complete does not keep the next one from the receiver.
TEST(line_decoder, impossible_times_and_divisors_neither_wrap_nor_deafen) {
  constexpr Nanos END = ~Nanos{0};
  const std::vector<LineChar> bad = {
      {END, B9600, 0x00},
      {END - 1'000'000, B9600, 0x55},
      {END - 10, Frame{0xFFFFFFFF, LCR_8N1}, 0x00},
      {T0, Frame{0x100000, LCR_8N1}, 0x01},
      {T0, Frame{0xFFFFFFFF, LCR_8N1}, 0xF0},
  };
  for (const LineChar& c : bad) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " divisor " << c.frame.divisor);
    decode_line(std::vector<LineChar>{c}, B9600);  // returns at all
    LineDecoder d;
    d.set_frame(B9600);
    d.add(c);
    Nanos good = c.start == T0 ? T0 + 100 * SECOND : T0;  // clear of the bad character
    d.add({good, B9600, 'G'});
    // What the bad character put on the line may be heard first (a giant one is a
    // long break), but it is over long before the good one.
    std::optional<RxChar> last;
    for (int n = 0; n < 100; n++) {
      auto got = d.take(good + B9600.char_time());
      if (!got) break;
      last = got;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->byte, 'G');
    EXPECT_EQ(last->errors, 0);
  }
}

// A receiver that never reads keeps the newest MAX_LINE characters, in order.
TEST(line_decoder, a_receiver_that_never_reads_keeps_the_newest_characters) {
  LineDecoder d;
  d.set_frame(B9600);
  Nanos ct = B9600.char_time();
  const std::size_t sent = 3 * LineDecoder::MAX_LINE + 7;
  for (std::size_t i = 0; i < sent; i++) {
    d.add({T0 + i * ct, B9600, static_cast<std::uint8_t>(i)});
  }
  EXPECT_EQ(d.held(), LineDecoder::MAX_LINE);
  std::size_t first = sent - LineDecoder::MAX_LINE;
  for (std::size_t i = first; i < sent; i++) {
    auto got = d.take(T0 + (i + 1) * ct);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->byte, static_cast<std::uint8_t>(i)) << i;
  }
  EXPECT_FALSE(d.take(T0 + (sent + 10) * ct));
}

// What a receiver is told, in order: a character, a collision, a new framing, or a
// read of up to `most` characters due by `now` (through the run read ahead, as the
// UART reads, or one take() at a time); or that a full line lost `most` not yet read.
struct Event {
  enum class Kind { add, garble, frame, read, take, lose } kind;
  LineChar c{};
  Frame rx{};
  Nanos now = 0;
  std::size_t most = 0;
  bool dropped = false;  // the line is full before it is read: only the newest stay
};
using test::StepwiseDecoder;

// The short way through a batch (characters at the receiver's framing, each clear of
// the next, decoded straight into the run, and the line behind them dropped unlooked
// at) against a receiver decoding each character from scratch.
TEST(line_decoder, the_short_way_through_a_batch_takes_what_decoding_each_from_scratch_takes) {
  const Nanos ct = B9600.char_time();
  constexpr Nanos END = ~Nanos{0};
  auto stream = [](std::vector<Event>& e, std::size_t n, Nanos start, Nanos step, const Frame& f,
                   std::uint32_t id = 1) {
    for (std::size_t i = 0; i < n; i++) {
      e.push_back({Event::Kind::add, LineChar{start + i * step, f, static_cast<std::uint8_t>('a' + i % 26), false,
                                              id + static_cast<std::uint32_t>(i)}});
    }
  };
  auto add = [](std::vector<Event>& e, LineChar c) { e.push_back({Event::Kind::add, c}); };
  auto read = [](std::vector<Event>& e, Nanos now, std::size_t most) {
    e.push_back({Event::Kind::read, {}, {}, now, most});
  };
  auto take = [](std::vector<Event>& e, Nanos now, std::size_t most) {
    e.push_back({Event::Kind::take, {}, {}, now, most});
  };
  auto garble = [](std::vector<Event>& e, std::uint32_t id) { e.push_back({Event::Kind::garble, LineChar{0, {}, 0, false, id}}); };
  auto reframe = [](std::vector<Event>& e, Frame f) { e.push_back({Event::Kind::frame, {}, f}); };
  const Nanos late = T0 + 10'000 * ct;  // everything is due
  struct Batch {
    const char* what;
    std::vector<Event> events;
  };
  std::vector<Batch> cases;
  auto make = [&](const char* what, auto&& build) {
    Batch c{what, {}};
    build(c.events);
    cases.push_back(std::move(c));
  };
  make("a long batch back to back, read a few at a time", [&](auto& e) {
    stream(e, 300, T0, ct, B9600);
    for (int i = 0; i < 80; i++) read(e, late, 1 + i % 7);
  });
  make("gaps of idle line between characters", [&](auto& e) {
    stream(e, 200, T0, ct + 37 * MICROSECOND, B9600);
    for (int i = 0; i < 40; i++) read(e, late, 9);
  });
  make("a collided character in the middle of a batch", [&](auto& e) {
    stream(e, 150, T0, ct, B9600);
    add(e, LineChar{T0 + 70 * ct + ct / 3, B9600, 'X', true, 999});
    for (int i = 0; i < 40; i++) read(e, late, 5);
  });
  make("another sender's character overlapping, at another rate", [&](auto& e) {
    stream(e, 150, T0, ct, B9600);
    add(e, LineChar{T0 + 90 * ct + ct / 2, B19200, 0x0F, false, 998});
    stream(e, 50, T0 + 200 * ct, ct, B19200, 500);
    for (int i = 0; i < 60; i++) read(e, late, 6);
  });
  make("two characters starting together", [&](auto& e) {
    stream(e, 100, T0, ct, B9600);
    add(e, LineChar{T0 + 40 * ct, B9600, 0x55, false, 997});
    for (int i = 0; i < 40; i++) read(e, late, 4);
  });
  make("a character that comes in late, behind what is read", [&](auto& e) {
    stream(e, 100, T0, 2 * ct, B9600);
    read(e, late, 30);
    add(e, LineChar{T0 + 61 * ct, B9600, 'L', false, 996});
    add(e, LineChar{T0 + 121 * ct, B9600, 'M', false, 995});
    read(e, late, 20);
    // A long character from before the last one read, still on the line after it.
    add(e, LineChar{T0 + 93 * ct, B1200, 0x00, false, 994});
    for (int i = 0; i < 40; i++) read(e, late, 7);
  });
  make("a collision learnt of for a character decoded ahead", [&](auto& e) {
    stream(e, 200, T0, ct, B9600);
    read(e, late, 10);
    garble(e, 30);
    read(e, late, 3);
    garble(e, 120);
    for (int i = 0; i < 40; i++) read(e, late, 8);
  });
  make("the receiver reprogrammed part way", [&](auto& e) {
    stream(e, 200, T0, ct, B9600);
    read(e, late, 50);
    reframe(e, Frame{12, LCR_7E1});
    read(e, late, 50);
    reframe(e, B9600);
    for (int i = 0; i < 40; i++) read(e, late, 8);
  });
  make("characters coming due one by one as the batch arrives", [&](auto& e) {
    for (std::size_t i = 0; i < 200; i++) {
      add(e, LineChar{T0 + i * ct, B9600, static_cast<std::uint8_t>(i), false, static_cast<std::uint32_t>(i + 1)});
      if (i % 3 == 0) read(e, T0 + i * ct, 2);
      if (i % 5 == 0) take(e, T0 + i * ct + ct / 2, 1);
    }
    for (int i = 0; i < 40; i++) take(e, late, 8);
  });
  make("characters at the end of time", [&](auto& e) {
    stream(e, 80, T0, ct, B9600);
    stream(e, 4, END - 2 * ct, ct / 2, B9600, 100);
    for (int i = 0; i < 40; i++) read(e, END, 5);
  });
  make("a full line: the oldest go as more come, read or not", [&](auto& e) {
    stream(e, LineDecoder::MAX_LINE + 300, T0, ct, B9600);
    for (std::size_t i = 0; i < 300; i++) e[i].dropped = true;
    read(e, late, 10);
    // The ten read go, then ten not yet read.
    stream(e, 20, T0 + (LineDecoder::MAX_LINE + 300) * ct, ct, B9600, 20000);
    e.push_back({Event::Kind::lose, {}, {}, 0, 10});
    for (int i = 0; i < 40; i++) read(e, late, 50);
    stream(e, 400, T0 + (LineDecoder::MAX_LINE + 320) * ct, ct, B9600, 30000);
    for (int i = 0; i < 400; i++) read(e, late, 50);
  });
  // Each case twice: characters added one by one, and each run of them in one go.
  for (int batched = 0; batched < 2; batched++) {
  for (const Batch& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << (batched != 0 ? ", added in runs" : ""));
    LineDecoder d;
    StepwiseDecoder s;
    d.set_frame(B9600);
    s.set_frame(B9600);
    std::size_t taken = 0;
    for (std::size_t at = 0; at < c.events.size(); at++) {
      const Event& e = c.events[at];
      switch (e.kind) {
        case Event::Kind::add: {
          std::size_t to = at + 1;
          if (batched != 0) {
            while (to < c.events.size() && c.events[to].kind == Event::Kind::add) to++;
            d.add_each([&](auto&& put) {
              for (std::size_t i = at; i < to; i++) put(c.events[i].c);
            });
          } else {
            d.add(e.c);
          }
          for (std::size_t i = at; i < to; i++) {
            if (!c.events[i].dropped) s.add(c.events[i].c);
          }
          at = to - 1;
          break;
        }
        case Event::Kind::garble:
          d.garble(e.c.id);
          s.garble(e.c.id);
          break;
        case Event::Kind::frame:
          d.set_frame(e.rx);
          s.set_frame(e.rx);
          break;
        case Event::Kind::read: {
          auto run = d.ahead();
          std::size_t n = 0;
          for (; n < run.size() && n < e.most && run[n].due <= e.now; n++) {
            ASSERT_EQ(s.next_due(), run[n].due) << taken;
            ASSERT_EQ(s.take(e.now), run[n].rx) << taken;
            taken++;
          }
          if (n < run.size()) {
            ASSERT_EQ(s.next_due(), run[n].due) << taken;
          } else if (run.empty()) {
            ASSERT_FALSE(s.next_due()) << taken;
          }
          if (n > 0) d.took(n);
          break;
        }
        case Event::Kind::lose:
          for (std::size_t n = 0; n < e.most; n++) s.take(NEVER);
          break;
        case Event::Kind::take:
          for (std::size_t n = 0; n < e.most; n++) {
            ASSERT_EQ(d.next_due(), s.next_due()) << taken;
            auto got = d.take(e.now);
            ASSERT_EQ(got, s.take(e.now)) << taken;
            if (!got) break;
            taken++;
          }
          break;
      }
    }
    EXPECT_FALSE(d.next_due());  // all of it read
    EXPECT_GT(taken, 50u);
  }
  }
}

}  // namespace
}  // namespace rs485::bus
