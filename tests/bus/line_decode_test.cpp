#include "wire/line_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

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

}  // namespace
}  // namespace rs485::bus
