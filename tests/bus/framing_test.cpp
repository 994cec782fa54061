/*
 * Checks how a stream of characters is cut into frames, by carriage return, silence or Modbus
 * timing, and how framing options and Modbus bytes are read. Characters enter a Framer through
 * add, collision notices through garble by character id, and finished frames are appended to a
 * vector the caller supplies. Silence shows only as time passing, so the caller must also call
 * tick at the times next_tick gives, or finish to close what is open.
 */
#include "observe/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observe/modbus.h"

namespace rs485::bus {
namespace {

const Frame B9600{12, UART_LCR_WLEN8};
const Frame B19200_8E1{6, UART_LCR_WLEN8 | UART_LCR_PARITY | UART_LCR_EPAR};
const Frame B38400{3, UART_LCR_WLEN8};
constexpr Nanos T0 = 1'000'000'000;

// A burst from one sender after `silence` character times of quiet.
struct Burst {
  std::uint32_t pid;
  // Filled from C string literals in the tables, so a zero byte would cut the text short there.
  std::string bytes;
  // Counted in characters of this burst's own frame, not of the one before it.
  double silence = 0;
  Frame frame = B9600;
};

struct Case {
  const char* what;
  Framing framing;
  std::vector<Burst> bursts;
  std::vector<std::string> frames;
};

// Plays the bursts on one clock, each character starting where the last ended plus any silence,
// then runs the timer until the framer has nothing left to hand out.
std::vector<BusFrame> run(const Framing& framing, const std::vector<Burst>& bursts) {
  Framer framer(framing);
  std::vector<BusFrame> out;
  Nanos at = T0;
  std::uint32_t id = 1;
  for (const Burst& b : bursts) {
    at += static_cast<Nanos>(b.silence * static_cast<double>(b.frame.char_time()));
    for (char c : b.bytes) {
      CharRecord r = CharRecord::sent(static_cast<std::uint8_t>(c), b.frame, at);
      r.sender_pid = b.pid;
      r.com = 1;
      r.id = id++;
      framer.add(r, out);
      at = r.end();
    }
  }
  EXPECT_FALSE(framer.next_tick() && *framer.next_tick() <= at) << "a frame is due before the line went quiet";
  // Time jumps straight to each deadline; the bound of 1000 turns a deadline that never clears
  // into a failed check below instead of a hang.
  for (int i = 0; i < 1000 && framer.next_tick(); i++) framer.tick(*framer.next_tick(), out);
  EXPECT_FALSE(framer.next_tick());
  return out;
}

const Framing LINE{FrameMode::line};
const Framing GAP{FrameMode::gap};
const Framing GAP_1_5{FrameMode::gap, 1.5};
const Framing MODBUS{FrameMode::modbus};

TEST(framer, ends_frames_as_each_mode_says) {
  // The boundaries differ: line mode keeps a silence of exactly 3 characters inside the frame,
  // while gap mode ends it at exactly 3.5. At 19200 8E1, 3.4 characters are about 1.95 ms and
  // still join, so the fixed 1.75 ms does not apply there. At 38400 a character takes about 0.26
  // ms: 3.5 of them are 0.91 ms and join, 6.9 are 1.80 ms and split.
  const Case cases[] = {
      {"line: CR, more than 3 idle characters, another sender",
       LINE,
       {{1, "01 READ\r"}, {2, "01 OK"}, {1, "02"}, {1, "X", 3.1}, {1, "Y", 3}},
       {"01 READ\r", "01 OK", "02", "XY"}},
      {"gap: CR is a byte like any other", GAP, {{1, "a\rb"}, {1, "c", 3.4}, {1, "d", 3.5}}, {"a\rbc", "d"}},
      {"gap=1.5", GAP_1_5, {{1, "ab"}, {1, "c", 1.4}, {1, "d", 1.6}}, {"abc", "d"}},
      {"gap: a sender change ends a frame with no silence", GAP, {{1, "ab"}, {2, "cd"}}, {"ab", "cd"}},
      {"modbus at 19200 8E1: 3.5 characters, 0x0D inside a frame",
       MODBUS,
       {{1, "\x01\x0d\x05", 0, B19200_8E1}, {1, "\x0d", 3.4, B19200_8E1}, {1, "\x02", 3.5, B19200_8E1}},
       {"\x01\x0d\x05\x0d", "\x02"}},
      {"modbus above 19200: a fixed 1.75 ms, not 3.5 characters",
       MODBUS,
       {{1, "ab", 0, B38400}, {1, "c", 3.5, B38400}, {1, "d", 6.9, B38400}},
       {"abc", "d"}},
      {"modbus: another framing is another frame", MODBUS, {{1, "ab", 0, B9600}, {1, "cd", 0, B19200_8E1}}, {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const BusFrame& f : run(c.framing, c.bursts)) got.emplace_back(f.bytes.begin(), f.bytes.end());
    EXPECT_EQ(got, c.frames) << c.what;
  }
}

TEST(framer, keeps_sender_times_and_collisions_of_each_frame) {
  Framer framer(MODBUS);
  std::vector<BusFrame> out;
  CharRecord r = CharRecord::sent(0, B9600, T0);
  r.sender_pid = 7;
  r.com = 2;
  r.id = 1;
  framer.add(r, out);
  // The second character starts where the first ends, so no silence parts them and one frame must
  // hold both.
  r.start = r.end();
  r.id = 2;
  r.flags = CHAR_FLIPPED;
  framer.add(r, out);
  // The notice names a character of the frame still open, which marks the whole frame as collided
  // though neither record carried the flag; an unknown id gives false.
  EXPECT_TRUE(framer.garble(1));
  EXPECT_FALSE(framer.garble(99));
  // Ends the open frame without waiting for its silence.
  framer.finish(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].pid, 7u);
  EXPECT_EQ(out[0].com, 2);
  EXPECT_EQ(out[0].start, T0);
  EXPECT_EQ(out[0].end, T0 + 2 * B9600.char_time());
  EXPECT_TRUE(out[0].collided);
  EXPECT_EQ(out[0].flipped, 1u);
}

// Two senders answering together, their characters relayed in order of arrival,
// which is not of start, and a collision notice that comes after the character.
TEST(framer, frames_each_sender_of_a_collision_whole_and_hands_them_out_in_order_of_start) {
  struct Sent {
    std::uint32_t pid;
    Nanos lead;  // after T0
    std::string text;
    std::size_t pause_after = 0;  // characters before a pause in its line
    Nanos pause = 0;
  };
  struct Collision {
    const char* what;
    Sent first, second;  // by start
  };
  // In the last case the first sender pauses from T0 + 4 to T0 + 4.5 character times, and the
  // other's fifth character starts 6 us into that pause; it must not split the first sender's
  // frame.
  const Collision cases[] = {
      {"in step, 6 us apart", {1, 0, "Echo from 2\r"}, {2, 6'000, "Echo from 2\r"}},
      {"the later one ends first", {1, 0, "Echo from 2\r"}, {2, 300'000, "Ech\r"}},
      // A sender the machine held up a moment: the other's character starts in its pause.
      {"one pauses half a character", {1, 0, "Echo from 2\r", 4, B9600.char_time() / 2},
       {2, 6'000, "Echo from 2\r"}},
  };
  for (const Collision& c : cases) {
    std::vector<CharRecord> first, second;
    std::uint32_t id = 1;
    for (auto [sent, recs] : {std::pair{&c.first, &first}, std::pair{&c.second, &second}}) {
      Nanos at = T0 + sent->lead;
      for (char ch : sent->text) {
        if (sent->pause != 0 && recs->size() == sent->pause_after) at += sent->pause;
        CharRecord r = CharRecord::sent(static_cast<std::uint8_t>(ch), B9600, at);
        r.sender_pid = sent->pid;
        r.com = 1;
        r.id = id++;
        // Only the second sender's records arrive already marked; the first sender's frame learns
        // of the collision from the garble call.
        r.flags = sent == &c.second ? CHAR_GARBLED : 0;  // the hub knew when it came
        recs->push_back(r);
        at = r.end();
      }
    }
    Framer framer(LINE);
    std::vector<BusFrame> out;
    // The second's first three, the first's all, the second's rest.
    for (std::size_t i = 0; i < 3; i++) framer.add(second[i], out);
    for (const CharRecord& r : first) framer.add(r, out);
    framer.garble(first[0].id);
    for (std::size_t i = 3; i < second.size(); i++) framer.add(second[i], out);
    // One nanosecond short of the hold after the first sender's last stop bit. In the second case
    // the later frame has long ended by then, but handing it out would put it ahead of one that
    // started earlier.
    framer.tick(first.back().end() + MONITOR_HOLD - 1, out);
    EXPECT_TRUE(out.empty()) << c.what << ": handed out before the hold passed";
    for (int i = 0; i < 100 && framer.next_tick(); i++) framer.tick(*framer.next_tick(), out);
    ASSERT_EQ(out.size(), 2u) << c.what;
    for (std::size_t i = 0; i < 2; i++) {
      const Sent& sent = i == 0 ? c.first : c.second;
      EXPECT_EQ(out[i].pid, sent.pid) << c.what;
      EXPECT_EQ(std::string(out[i].bytes.begin(), out[i].bytes.end()), sent.text) << c.what;
      EXPECT_EQ(out[i].start, T0 + sent.lead) << c.what;
      EXPECT_TRUE(out[i].collided) << c.what << ": frame " << i;
    }
  }
}

TEST(framing, parses_each_mode_and_refuses_the_rest) {
  struct Parse {
    const char* text;
    bool ok;
    FrameMode mode;
    double gap;
  };
  // A gap must be a positive number; modes without one report the default of 3.5. For refused
  // texts the last two columns are not compared.
  const Parse cases[] = {
      {"line", true, FrameMode::line, 3.5},   {"gap", true, FrameMode::gap, 3.5},
      {"gap=1.5", true, FrameMode::gap, 1.5}, {"gap=10", true, FrameMode::gap, 10},
      {"modbus", true, FrameMode::modbus, 3.5}, {"gap=0", false, {}, 0},
      {"gap=-1", false, {}, 0},               {"gap=x", false, {}, 0},
      {"gap=", false, {}, 0},                 {"gap=nan", false, {}, 0},
      {"rtu", false, {}, 0},                  {"", false, {}, 0},
  };
  for (const Parse& c : cases) {
    auto f = parse_framing(c.text);
    ASSERT_EQ(f.has_value(), c.ok) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->mode, c.mode) << c.text;
    EXPECT_EQ(f->gap_chars, c.gap) << c.text;
    // The written form must parse back to the same gap, so a setting survives being passed on as
    // text.
    EXPECT_EQ(parse_framing(framing_text(*f))->gap_chars, c.gap) << "written back: " << framing_text(*f);
  }
}

TEST(modbus, crc_matches_the_published_check_values) {
  const std::string nine = "123456789";
  EXPECT_EQ(modbus_crc({reinterpret_cast<const std::uint8_t*>(nine.data()), nine.size()}), 0x4B37);
  // Read 10 holding registers from slave 1: the CRC goes low byte first.
  const std::vector<std::uint8_t> request{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  EXPECT_TRUE(modbus_crc_good(request));
  // One flipped bit in any byte, the two CRC bytes included, must be caught.
  for (std::size_t i = 0; i < request.size(); i++) {
    auto bad = request;
    bad[i] ^= 0x10;
    EXPECT_FALSE(modbus_crc_good(bad)) << "byte " << i << " changed";
  }
  // Three bytes cannot hold an address, a function and a two-byte CRC.
  EXPECT_FALSE(modbus_crc_good(std::vector<std::uint8_t>{0x01, 0x03, 0x00}));
}

TEST(modbus, summary_names_slave_function_and_exception) {
  struct Summary {
    std::vector<std::uint8_t> frame;
    const char* says;
  };
  // The summary does not check the CRC, so zeros stand in its place. Bit 7 of the function marks
  // an exception: 0x83 is function 3 with the code in the next byte, and 0xC1 is function 65.
  // Functions and codes without a known name appear as bare numbers.
  const Summary cases[] = {
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}, "slave 1 fn 3 read holding registers"},
      {{0x02, 0x83, 0x02, 0x00, 0x00}, "slave 2 fn 3 read holding registers exception 2 illegal data address"},
      {{0x00, 0x06, 0x00, 0x01, 0x00, 0x03, 0, 0}, "slave 0 (broadcast) fn 6 write single register"},
      {{0x11, 0x41, 0x00, 0x00}, "slave 17 fn 65"},
      {{0x11, 0xC1, 0x63, 0x00, 0x00}, "slave 17 fn 65 exception 99"},
      {{0x01, 0x03}, "short frame"},
  };
  for (const Summary& c : cases) EXPECT_EQ(modbus_summary(c.frame), c.says);
}

}  // namespace
}  // namespace rs485::bus
