// What the monitor makes of Modbus RTU frames: the values each function carries,
// requests paired with their replies, given-up requests, the line's silences
// judged at each frame's rate, and the figures per slave.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "observe/framing.h"
#include "observe/json_text.h"
#include "observe/modbus.h"
#include "observe/modbus_exchange.h"
#include "observe/modbus_values.h"

namespace rs485::bus {
namespace {

const Frame B19200{6, UART_LCR_WLEN8};
const Frame B115200{1, UART_LCR_WLEN8};
const Nanos CHAR = B19200.char_time();
constexpr Nanos T0 = 1'000'000'000;
constexpr Nanos TIMEOUT = 300 * MILLISECOND;

TEST(modbus_values, each_function_decodes_its_addresses_counts_and_values) {
  using enum ModbusSide;
  struct Case {
    std::vector<std::uint8_t> body;  // without its CRC
    ModbusSide side;
    std::uint16_t bits_asked;
    const char* says;
  };
  const Case cases[] = {
      {{1, 1, 0x00, 0x13, 0x00, 0x25}, request, 0, "start 19, count 37"},
      // Ten coils asked: the reply's second byte holds two, the rest is padding.
      {{1, 1, 2, 0xCD, 0x01}, reply, 10, "coils 1 0 1 1 0 0 1 1 1 0"},
      {{1, 2, 1, 0x05}, reply, 0, "inputs 1 0 1 0 0 0 0 0"},
      {{1, 2, 1, 0x05}, reply, 9, "inputs 1 0 1 0 0 0 0 0, malformed"},
      {{1, 3, 0x00, 0x0D, 0x00, 0x02}, request, 0, "start 13, count 2"},
      {{1, 4, 4, 0x0D, 0x0D, 0x12, 0x34}, reply, 0, "registers 3341 4660"},
      {{1, 4, 3, 0x00, 0x01, 0x02}, reply, 0, "registers 1, malformed"},
      {{1, 3, 5, 0x00, 0x01}, reply, 0, "malformed"},
      {{1, 3, 0x00, 0x0D, 0x00, 0x02, 0x00}, request, 0, "malformed"},
      {{1, 5, 0x00, 0xAC, 0xFF, 0x00}, request, 0, "address 172, value 65280"},
      {{1, 6, 0x00, 0x01, 0x00, 0x03}, reply, 0, "address 1, value 3"},
      {{1, 15, 0x00, 0x13, 0x00, 0x0A, 2, 0xCD, 0x01}, request, 0, "start 19, count 10, coils 1 0 1 1 0 0 1 1 1 0"},
      {{1, 15, 0x00, 0x13, 0x00, 0x0A}, reply, 0, "start 19, count 10"},
      {{1, 16, 0x00, 0x01, 0x00, 0x02, 4, 0x00, 0x0A, 0x01, 0x02}, request, 0, "start 1, count 2, registers 10 258"},
      {{1, 16, 0x00, 0x01, 0x00, 0x02, 3, 0x00, 0x0A, 0x01, 0x02}, request, 0, "start 1, count 2, malformed"},
      {{1, 23, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x02, 4, 0x00, 0xFF, 0x01, 0x00}, request, 0,
       "read_start 3, read_count 6, write_start 14, write_count 2, registers 255 256"},
      {{1, 23, 2, 0x12, 0x34}, reply, 0, "registers 4660"},
      {{1, 0x83, 2}, reply, 0, ""},  // an exception: its code is in the summary
      {{1, 8, 0x00, 0x00, 0xA5, 0x37}, request, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(modbus_values_text(modbus_values(modbus_with_crc(c.body), c.side, c.bits_asked)), c.says)
        << "function " << int(c.body[1]);
  }
  EXPECT_EQ(modbus_exception_name(4), "slave device failure");
  EXPECT_EQ(modbus_exception_name(6), "slave device busy");
  EXPECT_EQ(modbus_exception_name(11), "gateway target failed to respond");
}

// A frame from `com` starting `after` its predecessor's end (negative: overlapping).
struct Sent {
  std::uint8_t com;
  std::vector<std::uint8_t> body;
  Nanos after = 5 * MILLISECOND;
  bool good_crc = true;
  Nanos pause = 0;  // its longest pause inside
  Frame frame = B19200;
};

struct Seen {
  ModbusKind kind;
  std::optional<Nanos> reply_time = std::nullopt;
  std::optional<std::uint8_t> gave_up = std::nullopt;  // the slave of a request given up before it
  bool late = false;
  std::optional<double> pause_chars = std::nullopt;
  std::optional<Nanos> silence = std::nullopt;
};

TEST(modbus_exchange, pairs_replies_with_requests_and_gives_up_the_unanswered) {
  using enum ModbusKind;
  const Nanos MS = MILLISECOND;
  const std::vector<std::uint8_t> read1{1, 3, 0, 0, 0, 2}, reply1{1, 3, 4, 0, 1, 0, 2}, read2{2, 3, 0, 0, 0, 1};
  struct Step {
    Sent sent;
    Seen seen;
    Nanos expire_by = 0;  // then expire() just before and at this long past the frame's end
    std::optional<std::uint8_t> expired = std::nullopt;
  };
  const std::vector<Step> steps = {
      {{1, read1}, {request}},
      {{2, reply1, 4 * MS}, {reply, 4 * MS}},
      // Slave 2 stays silent; the master asks slave 1 again first.
      {{1, read2}, {request}},
      {{1, read1, 100 * MS}, {request, {}, 2}},
      // A frame from slave 1 with another function is no reply to it.
      {{2, {1, 6, 0, 1, 0, 3}}, {request, {}, 1}},
      {{2, {1, 6, 0, 1, 0, 3}, 2 * MS}, {reply, 2 * MS}},
      // A bad CRC pairs with nothing and gives nothing up.
      {{1, read2}, {request}},
      {{3, {2, 3, 2, 0, 9}, 2 * MS, false}, {invalid}},
      {{3, {2, 0x83, 2}, 3 * MS}, {reply, 5 * MS + 5 * CHAR}},
      // The time out passes: given up once every frame before it is in, and a reply after it is late.
      {{1, read1}, {request}, TIMEOUT, 1},
      {{2, reply1, TIMEOUT + 1 * MS}, {reply, TIMEOUT + 1 * MS, {}, true}},
      // A broadcast waits for nothing.
      {{1, {0, 6, 0, 1, 0, 3}}, {request}},
      {{1, read2, 400 * MS}, {request}},
      // Too fast an answer, and a pause inside a frame, at 19200 and at 115200.
      {{3, {2, 3, 2, 0, 9}, CHAR}, {reply, CHAR, {}, false, {}, CHAR}},
      {{1, read1, 10 * MS, true, 2 * CHAR}, {request, {}, {}, false, 2.0}},
      {{2, reply1, 4 * CHAR, true, CHAR}, {reply, 4 * CHAR}},
      {{1, read1, 5 * MS, true, 700'000, B115200}, {request}},
      {{2, reply1, 1'700'000, true, 800'000, B115200}, {reply, 1'700'000, {}, false, 800'000.0 / B115200.char_time(), 1'700'000}},
      {{1, read2}, {request}},
  };
  ModbusExchange ex(TIMEOUT);
  Nanos at = T0;
  for (std::size_t i = 0; i < steps.size(); i++) {
    const Step& step = steps[i];
    const Sent& s = step.sent;
    BusFrame f;
    f.pid = 1;
    f.com = s.com;
    f.frame = s.frame;
    f.bytes = s.good_crc ? modbus_with_crc(s.body) : s.body;
    f.start = at + s.after;
    f.end = f.start + f.bytes.size() * s.frame.char_time() + s.pause;
    f.longest_pause = s.pause;
    std::optional<NoReply> gave_up;
    ModbusReport r = ex.take(f, gave_up);
    const Seen& want = step.seen;
    EXPECT_EQ(r.kind, want.kind) << "step " << i;
    EXPECT_EQ(r.reply_time, want.reply_time) << "step " << i;
    EXPECT_EQ(r.late, want.late) << "step " << i;
    EXPECT_EQ(gave_up ? std::optional(gave_up->slave) : std::nullopt, want.gave_up) << "step " << i;
    if (gave_up) { EXPECT_TRUE(gave_up->next_request && gave_up->at == f.start) << "step " << i; }
    EXPECT_EQ(r.pause_chars.has_value(), want.pause_chars.has_value()) << "step " << i;
    if (r.pause_chars && want.pause_chars) { EXPECT_NEAR(*r.pause_chars, *want.pause_chars, 0.01) << "step " << i; }
    EXPECT_EQ(r.silence, want.silence) << "step " << i;
    at = f.end;
    if (step.expire_by == 0) continue;
    EXPECT_FALSE(ex.expire(f.end + step.expire_by - 1)) << "step " << i;
    EXPECT_EQ(ex.deadline(), f.end + TIMEOUT) << "step " << i;
    auto expired = ex.expire(f.end + step.expire_by);
    EXPECT_EQ(expired ? std::optional(expired->slave) : std::nullopt, step.expired) << "step " << i;
    if (expired) { EXPECT_EQ(expired->waited, TIMEOUT); }
  }
  // The last request still waits: the end gives it up.
  auto last = ex.finish(at + MILLISECOND);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->slave, 2);
  EXPECT_FALSE(ex.finish(at + MILLISECOND));

  const ModbusStats& stats = ex.stats();
  struct Figures {
    std::uint8_t slave;
    std::uint64_t requests, replies, exceptions, bad_crc, no_replies, breaches;
  };
  for (const Figures& w : {Figures{0, 1, 0, 0, 0, 0, 0}, Figures{1, 6, 5, 0, 0, 2, 2},
                           Figures{2, 4, 2, 1, 1, 2, 1}}) {
    const SlaveStats& s = stats.at(w.slave);
    EXPECT_EQ(s.requests, w.requests) << "slave " << int(w.slave);
    EXPECT_EQ(s.replies, w.replies) << "slave " << int(w.slave);
    EXPECT_EQ(s.exceptions, w.exceptions) << "slave " << int(w.slave);
    EXPECT_EQ(s.bad_crc, w.bad_crc) << "slave " << int(w.slave);
    EXPECT_EQ(s.no_replies, w.no_replies) << "slave " << int(w.slave);
    EXPECT_EQ(s.breaches, w.breaches) << "slave " << int(w.slave);
  }
  const ReplyTimes& t = stats.at(1).reply_times;
  // Its five: 4 ms, 2 ms, 301 ms, 4 characters, 1.7 ms.
  EXPECT_EQ(t.count(), 5u);
  EXPECT_EQ(t.min(), 1'700'000);
  EXPECT_EQ(t.max(), TIMEOUT + MILLISECOND);
  EXPECT_NEAR(static_cast<double>(t.quantile(0.5)), 4.0 * CHAR, 0.01 * 4 * CHAR);
  EXPECT_EQ(t.quantile(0.99), t.max());
}

// The framer keeps each frame's longest pause between characters: what t1.5 is judged by.
TEST(modbus_exchange, the_framer_keeps_a_frames_longest_pause) {
  Framer framer(Framing{FrameMode::modbus});
  std::vector<BusFrame> out;
  Nanos at = T0;
  std::uint32_t id = 0;
  for (Nanos pause : {Nanos{0}, CHAR / 2, 2 * CHAR, CHAR}) {
    at += pause;
    CharRecord r{};
    r.start = at;
    r.divisor = B19200.divisor;
    r.lcr = B19200.lcr;
    r.sender_pid = 7;
    r.com = 1;
    r.id = id++;
    framer.add(r, out);
    at += CHAR;
  }
  framer.finish(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].longest_pause, 2 * CHAR);
}

TEST(json_text, escapes_quotes_controls_and_bytes_that_are_not_utf8) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"pty /tmp/a\"b\\c", "\"pty /tmp/a\\\"b\\\\c\""},
      {std::string("\x01\n\x7f", 3), "\"\\u0001\\u000a\\u007f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // A lone continuation, a cut sequence, an overlong and a surrogate.
      {"\x80" "a\xc3", "\"\\u0080a\\u00c3\""},
      {"\xc0\xaf\xed\xa0\x80", "\"\\u00c0\\u00af\\u00ed\\u00a0\\u0080\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.in), c.out);
}

}  // namespace
}  // namespace rs485::bus
