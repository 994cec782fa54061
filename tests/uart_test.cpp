// The line driver at the register level: every port access recorded and checked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "support/driver_fixture.h"
#include "uart/uart.h"

namespace rs485::test {
namespace {

using line_driver = DriverFixture;

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// One call of OPEN_COM with its complete expected trace; an empty `accesses` means that no port
// may be touched at all.
struct OpenCase {
  int16_t port;
  int32_t rate;
  int16_t result;
  const char* accesses;
  const char* console;
  std::size_t keys_taken;  // only a refused port waits for a key, and consumes it
};

TEST_F(line_driver, open_com_programs_the_uart_in_order_or_refuses) {
  // The latch gets 115200 / rate, so 1200 gives 96, or 0x60. The order matters: 0x80 in the line
  // control register opens the latch and 0x03 closes it, so the second write to base + 1 reaches
  // the interrupt enable register and not the divisor's high byte.
  const OpenCase cases[] = {
      {2, 115200, COM_OK,
       "out 0x2FB 0x80\nout 0x2F8 0x01\nout 0x2F9 0x00\nout 0x2FB 0x03\nout 0x2F9 0x00\n"
       "out 0x2FA 0x07\nin 0x2F8 0x00\nin 0x2F9 0x00\nin 0x2FA 0x00\nin 0x2FB 0x00\n"
       "in 0x2FC 0x00\nin 0x2FD 0x60\nin 0x2FE 0x00\nin 0x2FF 0x00\nout 0x2FA 0x01\n",
       "", 0},
      {1, 1200, COM_OK,
       "out 0x3FB 0x80\nout 0x3F8 0x60\nout 0x3F9 0x00\nout 0x3FB 0x03\nout 0x3F9 0x00\n"
       "out 0x3FA 0x07\nin 0x3F8 0x00\nin 0x3F9 0x00\nin 0x3FA 0x00\nin 0x3FB 0x00\n"
       "in 0x3FC 0x00\nin 0x3FD 0x60\nin 0x3FE 0x00\nin 0x3FF 0x00\nout 0x3FA 0x01\n",
       "", 0},
      {0, 9600, COM_BAD_PORT, "", "(iPort=0)", 1},
      {5, 9600, COM_BAD_PORT, "", "(iPort=5)", 1},
      {0, 300, COM_BAD_PORT, "", "(iPort=0)", 1},  // the port is tested before the rate
      {1, 300, COM_TIMEOUT, "", "", 0},
      {1, 0, COM_TIMEOUT, "", "", 0},
      {4, -9600, COM_TIMEOUT, "", "", 0},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "OPEN_COM(" << c.port << ", " << c.rate << ")");
    fake().reset();
    // One key is on offer in each case, so input_pos tells whether the call took it: 1 for a
    // refused port, 0 otherwise.
    fake().input.push_back('k');  // reset() left it empty
    trace.clear();
    EXPECT_EQ(OPEN_COM(c.port, c.rate), c.result);
    EXPECT_EQ(accesses(), c.accesses);
    EXPECT_EQ(fake().output, c.console);
    EXPECT_EQ(fake().input_pos, c.keys_taken);
  }
}

TEST_F(line_driver, open_com_divisors_follow_the_rate) {
  // COM 3 starts at 0x3E8, which puts its line control register at 0x3EB. The low byte is again
  // 115200 / rate: 9600 gives 12 (0x0C) and 57600 gives 2.
  const std::pair<int32_t, std::string_view> rates[] = {
      {2400, "out 0x3EB 0x80\nout 0x3E8 0x30\nout 0x3E9 0x00\n"},
      {4800, "out 0x3EB 0x80\nout 0x3E8 0x18\nout 0x3E9 0x00\n"},
      {9600, "out 0x3EB 0x80\nout 0x3E8 0x0C\nout 0x3E9 0x00\n"},
      {19200, "out 0x3EB 0x80\nout 0x3E8 0x06\nout 0x3E9 0x00\n"},
      {38400, "out 0x3EB 0x80\nout 0x3E8 0x03\nout 0x3E9 0x00\n"},
      {57600, "out 0x3EB 0x80\nout 0x3E8 0x02\nout 0x3E9 0x00\n"},
  };
  for (auto [rate, latch] : rates) {
    SCOPED_TRACE(rate);
    trace.clear();
    ASSERT_EQ(OPEN_COM(3, rate), COM_OK);
    // Only the three latch writes are compared; the accesses that follow them do not depend on the
    // rate.
    EXPECT_EQ(accesses().substr(0, latch.size()), latch);
  }
}

TEST_F(line_driver, is_data_reads_only_the_line_status_register) {
  // The status register is base + 5, here 0x3ED. The value 0x60 has bit 0 clear, which means no
  // data.
  EXPECT_EQ(IS_DATA(3), 0);
  EXPECT_EQ(accesses(), "in 0x3ED 0x60\n");
  uart.feed("x");
  EXPECT_EQ(IS_DATA(4), 1);
  trace.clear();
  EXPECT_EQ(IS_DATA(9), 1);  // a refused port reads as "data waiting"
  EXPECT_EQ(accesses(), "");
}

TEST_F(line_driver, send_writes_text_optional_pair_and_carriage_return) {
  struct SendCase {
    const char* text;
    int16_t chksum;
    const char* sent;
  };
  // The pair is the sum of the characters in hex: 0x41 + 0x42 = 0x83 gives "83", and an empty text
  // sums to 0 and gives "00".
  const SendCase cases[] = {{"AB", 0, "AB\r"}, {"AB", 1, "AB83\r"}, {"", 1, "00\r"}, {"", 0, "\r"}};
  for (const SendCase& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" pair " << c.chksum);
    uart.sent.clear();
    EXPECT_EQ(SEND_CMD(1, bytes(c.text), 60000, c.chksum), COM_OK);
    EXPECT_EQ(uart.sent, c.sent);
  }
  // Each byte waits for the transmitter first.
  trace.clear();
  ASSERT_EQ(SEND_CMD(1, bytes("AB"), 60000, 0), COM_OK);
  EXPECT_EQ(accesses(), "in 0x3FD 0x60\nout 0x3F8 0x41\nin 0x3FD 0x60\nout 0x3F8 0x42\n"
                        "in 0x3FD 0x60\nout 0x3F8 0x0D\n");
}

TEST_F(line_driver, send_on_refused_port_touches_nothing) {
  // Sent without its pair, yet cHI and cLO are expected to hold it below, so the driver must
  // compute it even when it is not transmitted. The refused "J" would have left '4' and 'A'
  // instead.
  ASSERT_EQ(SEND_CMD(2, bytes("AB"), 60000, 0), COM_OK);
  trace.clear();
  EXPECT_EQ(SEND_CMD(0, bytes("J"), 60000, 0), COM_BAD_PORT);
  EXPECT_EQ(accesses(), "");
  EXPECT_EQ(cHI, '8');  // still the pair of "AB"
  EXPECT_EQ(cLO, '3');
  EXPECT_EQ(iBase, 0x2F8);
}

TEST_F(line_driver, send_gives_up_after_poll_limit) {
  uart.thre_never = true;
  // The limit is the number of failed reads that are tolerated, so 60000 ends at read 60001, and
  // zero or a negative limit ends at the first. The time-out on 'A' ends the call: 'B' is not
  // tried.
  const std::pair<int32_t, const char*> limits[] = {
      {60000, "in 0x2FD 0x00 x60001\n"},
      {0, "in 0x2FD 0x00\n"},  // the first failure ends it
      {-5, "in 0x2FD 0x00\n"},
  };
  for (auto [limit, reads] : limits) {
    SCOPED_TRACE(limit);
    trace.clear();
    EXPECT_EQ(SEND_CMD(2, bytes("AB"), limit, 0), COM_TIMEOUT);
    EXPECT_EQ(accesses(), reads);
    EXPECT_EQ(uart.sent, "");
  }
}

TEST_F(line_driver, receive_gives_up_at_the_60001st_unsuccessful_read) {
  uint8_t buf[80] = "old";
  // Exactly as many stalls as the limit allows; the next read finds the 'A'.
  uart.stall(60000);
  uart.feed("A\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), COM_OK);  // 60000 failures are tolerated
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "A");

  std::strcpy(reinterpret_cast<char*>(buf), "old");
  trace.clear();
  // More stalls than the limit, so the call must stop by itself: 60001 are used and 9999 stay in
  // the script.
  uart.stall(70000);
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), COM_TIMEOUT);
  EXPECT_EQ(accesses(), "in 0x3FD 0x60 x60001\n");
  EXPECT_EQ(buf[0], 'o');  // untouched
}

TEST_F(line_driver, receive_time_out_leaves_partial_text_unterminated) {
  uint8_t buf[80] = "abcdefgh";
  uart.feed("XY");
  // Bytes go straight into the caller's buffer and the terminator is written only on completion.
  // After a time-out the buffer therefore mixes new and old text, here "XY" followed by "cdefgh".
  EXPECT_EQ(RECEIVE_CMD(1, buf, 10, 0), COM_TIMEOUT);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "XYcdefgh");
}

TEST_F(line_driver, receive_with_limit_zero_goes_through_when_always_ready) {
  uint8_t buf[80] = {};
  // Only failed reads count against the limit, and all six bytes are ready at their first status
  // read.
  uart.feed("HELLO\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 0, 0), COM_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "HELLO");
}

TEST_F(line_driver, receive_refused_port_leaves_the_buffer) {
  uint8_t buf[80] = "keep";
  // A complete line is waiting, so the refusal comes from the port number and not from missing
  // data.
  uart.feed("X\r");
  EXPECT_EQ(RECEIVE_CMD(7, buf, 60000, 0), COM_BAD_PORT);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "keep");
  EXPECT_EQ(accesses(), "");
}

TEST_F(line_driver, receive_cuts_at_36_characters_and_leaves_the_rest) {
  const std::string c35(35, 'a'), c36(36, 'b');
  uint8_t buf[80] = {};

  // The longest line that passes uncut: the carriage return comes as the 36th byte and is taken
  // with the text.
  uart.feed(c35 + "\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), COM_OK);
  EXPECT_EQ(reinterpret_cast<char*>(buf), c35);
  EXPECT_EQ(fake().output, "");
  EXPECT_TRUE(uart.rx.empty());  // its carriage return was consumed

  // The 36th character ends the call before the carriage return is read. The cut is shown on the
  // console as the text in brackets and three bells, but the result is still COM_OK, so a caller
  // cannot tell it from the code.
  uart.feed(c36 + "\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), COM_OK);
  EXPECT_EQ(reinterpret_cast<char*>(buf), c36);
  EXPECT_EQ(fake().output, "[" + c36 + "]\a\a\a");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), COM_OK);  // the left-over carriage return
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "");

  fake().output.clear();
  // A line of 40 characters is thus received as two: the first 36, then "tail" up to the carriage
  // return.
  uart.feed(c36 + "tail\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), COM_OK);
  EXPECT_EQ(fake().output, "[" + c36 + "]\a\a\a");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), COM_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "tail");
  EXPECT_EQ(buf[37], 0);  // nothing past position 36 was ever written
}

TEST_F(line_driver, receive_stores_every_byte_but_carriage_return) {
  uint8_t buf[80] = {};
  // feed converts through unsigned char, so 0xFF enters the script as 255 and not as -1, which
  // would mean NOT_READY.
  uart.feed(std::string("a\nb\x01\xFF", 5) + "\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), COM_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), std::string("a\nb\x01\xFF", 5));
  // An empty line is a valid one: the terminator goes to position 0 and hides the earlier text.
  uart.feed("\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), COM_OK);
  EXPECT_EQ(buf[0], 0);
}

TEST_F(line_driver, receive_verifies_the_pair_when_switched_on) {
  // 'J' is 0x4A, so "J4A" matches, while "J4a" fails because the digits are compared as upper
  // case. "00" alone is the pair of an empty text.
  const std::pair<const char*, int16_t> lines[] = {
      {"AB83\r", COM_OK}, {"AB84\r", COM_CHKSUM}, {"J4A\r", COM_OK}, {"J4a\r", COM_CHKSUM},
      {"00\r", COM_OK},
      {"\r", COM_CHKSUM}, {"Z\r", COM_CHKSUM},  // fewer than two characters: no pair to match
  };
  for (auto [line, expected] : lines) {
    uint8_t buf[80] = {};
    // The rows share one script, so a failed check must still consume its carriage return; one
    // left behind would be read as an empty line by the next row.
    uart.feed(line);
    EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 1), expected) << line;
  }
}

TEST(line_checksum, pairs_and_digits) {
  // 9 and 10 are the two sides of the step from '0' + value to the letters, which do not follow
  // '9' directly in ASCII.
  const std::pair<int16_t, uint8_t> digits[] = {{0, '0'}, {9, '9'}, {10, 'A'}, {15, 'F'}};
  for (auto [value, digit] : digits) EXPECT_EQ(hex_to_ascii(value), digit) << value;
  struct PairCase {
    const char* text;
    uint8_t hi, lo;
  };
  const PairCase pairs[] = {
      {"AB", '8', '3'},
      {"", '0', '0'},
      {"\xFF\xFF", 'F', 'E'},  // 0x1FE keeps its low 8 bits
  };
  for (const PairCase& c : pairs) {
    SCOPED_TRACE(c.text);
    compute_chksum(bytes(c.text));
    EXPECT_EQ(cHI, c.hi);
    EXPECT_EQ(cLO, c.lo);
  }
  // Called directly, without the receive loop: a line of fewer than two characters cannot hold a
  // pair and must be refused.
  for (const char* short_line : {"", "A"}) EXPECT_EQ(chk_chksum(bytes(short_line)), COM_CHKSUM) << short_line;
}

}  // namespace
}  // namespace rs485::test
