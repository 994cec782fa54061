// The line driver at the register level: every port access recorded and checked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/driver_fixture.h"
#include "uart/uart.h"

namespace rs485::test {
namespace {

using line_driver = DriverFixture;

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

struct OpenCase {
  int16_t port;
  int32_t rate;
  int16_t result;
  const char* accesses;
  const char* console;
};

TEST_F(line_driver, open_com_programs_the_uart_in_order_or_refuses) {
  const OpenCase cases[] = {
      {2, 115200, 0,
       "out 0x2FB 0x80\nout 0x2F8 0x01\nout 0x2F9 0x00\nout 0x2FB 0x03\nout 0x2F9 0x00\n"
       "out 0x2FA 0x07\nin 0x2F8 0x00\nin 0x2F9 0x00\nin 0x2FA 0x00\nin 0x2FB 0x00\n"
       "in 0x2FC 0x00\nin 0x2FD 0x60\nin 0x2FE 0x00\nin 0x2FF 0x00\nout 0x2FA 0x01\n",
       ""},
      {1, 1200, 0,
       "out 0x3FB 0x80\nout 0x3F8 0x60\nout 0x3F9 0x00\nout 0x3FB 0x03\nout 0x3F9 0x00\n"
       "out 0x3FA 0x07\nin 0x3F8 0x00\nin 0x3F9 0x00\nin 0x3FA 0x00\nin 0x3FB 0x00\n"
       "in 0x3FC 0x00\nin 0x3FD 0x60\nin 0x3FE 0x00\nin 0x3FF 0x00\nout 0x3FA 0x01\n",
       ""},
      {0, 9600, 1, "", "(iPort=0)"},
      {5, 9600, 1, "", "(iPort=5)"},
      {0, 300, 1, "", "(iPort=0)"},  // the port is tested before the rate
      {1, 300, 2, "", ""},
      {1, 0, 2, "", ""},
      {4, -9600, 2, "", ""},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "OPEN_COM(" << c.port << ", " << c.rate << ")");
    fake().reset();
    fake().input = "k";
    trace.clear();
    EXPECT_EQ(OPEN_COM(c.port, c.rate), c.result);
    EXPECT_EQ(accesses(), c.accesses);
    EXPECT_EQ(fake().output, c.console);
    // Only a refused port waits for a key, and consumes it.
    EXPECT_EQ(fake().input_pos, c.result == 1 ? 1u : 0u);
  }
}

TEST_F(line_driver, open_com_divisors_follow_the_rate) {
  const std::pair<int32_t, const char*> rates[] = {
      {2400, "0x30"}, {4800, "0x18"}, {9600, "0x0C"}, {19200, "0x06"}, {38400, "0x03"}, {57600, "0x02"}};
  for (auto [rate, low] : rates) {
    trace.clear();
    ASSERT_EQ(OPEN_COM(3, rate), 0);
    EXPECT_EQ(accesses().substr(0, 45),
              std::string("out 0x3EB 0x80\nout 0x3E8 ") + low + "\nout 0x3E9 0x00\n");
  }
}

TEST_F(line_driver, is_data_reads_only_the_line_status_register) {
  EXPECT_EQ(IS_DATA(3), 0);
  EXPECT_EQ(accesses(), "in 0x3ED 0x60\n");
  uart.feed("x");
  EXPECT_EQ(IS_DATA(4), 1);
  trace.clear();
  EXPECT_EQ(IS_DATA(9), 1);  // a refused port reads as "data waiting"
  EXPECT_EQ(accesses(), "");
}

TEST_F(line_driver, send_writes_text_optional_pair_and_carriage_return) {
  EXPECT_EQ(SEND_CMD(1, bytes("AB"), 60000, 0), 0);
  EXPECT_EQ(uart.sent, "AB\r");
  EXPECT_EQ(accesses(), "in 0x3FD 0x60\nout 0x3F8 0x41\nin 0x3FD 0x60\nout 0x3F8 0x42\n"
                        "in 0x3FD 0x60\nout 0x3F8 0x0D\n");
  uart.sent.clear();
  EXPECT_EQ(SEND_CMD(1, bytes("AB"), 60000, 1), 0);
  EXPECT_EQ(uart.sent, "AB83\r");
  uart.sent.clear();
  EXPECT_EQ(SEND_CMD(1, bytes(""), 60000, 1), 0);
  EXPECT_EQ(uart.sent, "00\r");
}

TEST_F(line_driver, send_on_refused_port_touches_nothing) {
  ASSERT_EQ(SEND_CMD(2, bytes("AB"), 60000, 0), 0);
  trace.clear();
  EXPECT_EQ(SEND_CMD(0, bytes("J"), 60000, 0), 1);
  EXPECT_EQ(accesses(), "");
  EXPECT_EQ(cHI, '8');  // still the pair of "AB"
  EXPECT_EQ(cLO, '3');
  EXPECT_EQ(iBase, 0x2F8);
}

TEST_F(line_driver, send_gives_up_after_poll_limit) {
  uart.thre_never = true;
  EXPECT_EQ(SEND_CMD(2, bytes("AB"), 60000, 0), 2);
  EXPECT_EQ(accesses(), "in 0x2FD 0x00 x60001\n");
  EXPECT_EQ(uart.sent, "");
  trace.clear();
  EXPECT_EQ(SEND_CMD(2, bytes("AB"), 0, 0), 2);  // a limit of 0: the first failure ends it
  EXPECT_EQ(accesses(), "in 0x2FD 0x00\n");
  trace.clear();
  EXPECT_EQ(SEND_CMD(2, bytes("AB"), -5, 0), 2);
  EXPECT_EQ(accesses(), "in 0x2FD 0x00\n");
}

TEST_F(line_driver, receive_gives_up_at_the_60001st_unsuccessful_read) {
  uint8_t buf[80] = "old";
  uart.stall(60000);
  uart.feed("A\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), 0);  // 60000 failures are tolerated
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "A");

  std::strcpy(reinterpret_cast<char*>(buf), "old");
  trace.clear();
  uart.stall(70000);
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), 2);
  EXPECT_EQ(accesses(), "in 0x3FD 0x60 x60001\n");
  EXPECT_EQ(buf[0], 'o');  // untouched
}

TEST_F(line_driver, receive_time_out_leaves_partial_text_unterminated) {
  uint8_t buf[80] = "abcdefgh";
  uart.feed("XY");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 10, 0), 2);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "XYcdefgh");
}

TEST_F(line_driver, receive_with_limit_zero_goes_through_when_always_ready) {
  uint8_t buf[80] = {};
  uart.feed("HELLO\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 0, 0), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "HELLO");
}

TEST_F(line_driver, receive_refused_port_leaves_the_buffer) {
  uint8_t buf[80] = "keep";
  uart.feed("X\r");
  EXPECT_EQ(RECEIVE_CMD(7, buf, 60000, 0), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "keep");
  EXPECT_EQ(accesses(), "");
}

TEST_F(line_driver, receive_cuts_at_36_characters_and_leaves_the_rest) {
  const std::string c35(35, 'a'), c36(36, 'b');
  uint8_t buf[80] = {};

  uart.feed(c35 + "\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), 0);
  EXPECT_EQ(reinterpret_cast<char*>(buf), c35);
  EXPECT_EQ(fake().output, "");
  EXPECT_TRUE(uart.rx.empty());  // its carriage return was consumed

  uart.feed(c36 + "\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), 0);
  EXPECT_EQ(reinterpret_cast<char*>(buf), c36);
  EXPECT_EQ(fake().output, "[" + c36 + "]\a\a\a");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), 0);  // the left-over carriage return
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "");

  fake().output.clear();
  uart.feed(c36 + "tail\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), 0);
  EXPECT_EQ(fake().output, "[" + c36 + "]\a\a\a");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "tail");
  EXPECT_EQ(buf[37], 0);  // nothing past position 36 was ever written
}

TEST_F(line_driver, receive_stores_every_byte_but_carriage_return) {
  uint8_t buf[80] = {};
  uart.feed(std::string("a\nb\x01\xFF", 5) + "\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), std::string("a\nb\x01\xFF", 5));
  uart.feed("\r");
  EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 0), 0);
  EXPECT_EQ(buf[0], 0);
}

TEST_F(line_driver, receive_verifies_the_pair_when_switched_on) {
  const std::pair<const char*, int16_t> lines[] = {
      {"AB83\r", 0}, {"AB84\r", 3}, {"J4A\r", 0}, {"J4a\r", 3}, {"00\r", 0},
      {"\r", 3}, {"Z\r", 3},  // fewer than two characters: no pair to match
  };
  for (auto [line, expected] : lines) {
    uint8_t buf[80] = {};
    uart.feed(line);
    EXPECT_EQ(RECEIVE_CMD(1, buf, 60000, 1), expected) << line;
  }
}

TEST(line_checksum, pairs_and_digits) {
  EXPECT_EQ(hex_to_ascii(0), '0');
  EXPECT_EQ(hex_to_ascii(9), '9');
  EXPECT_EQ(hex_to_ascii(10), 'A');
  EXPECT_EQ(hex_to_ascii(15), 'F');
  compute_chksum(bytes("AB"));
  EXPECT_EQ(cHI, '8');
  EXPECT_EQ(cLO, '3');
  compute_chksum(bytes(""));
  EXPECT_EQ(cHI, '0');
  EXPECT_EQ(cLO, '0');
  compute_chksum(bytes("\xFF\xFF"));  // 0x1FE keeps its low 8 bits
  EXPECT_EQ(cHI, 'F');
  EXPECT_EQ(cLO, 'E');
  EXPECT_EQ(chk_chksum(bytes("")), 3);
  EXPECT_EQ(chk_chksum(bytes("A")), 3);
}

TEST(line_driver_close, close_com_does_nothing) { EXPECT_EQ(CLOSE_COM(42), 0); }

}  // namespace
}  // namespace rs485::test
