// The software 16550 against the chip's documented behaviour, on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "model/uart16550.h"
#include "support/scripted_peer.h"
#include "support/virtual_clock.h"

namespace rs485::test {
namespace {

class software_16550 : public ::testing::Test {
 protected:
  // 9600 8N1 with FIFOs on, as the line driver leaves it.
  void program_9600() {
    uart.write(UART_LCR, UART_LCR_DLAB);
    uart.write(UART_DLL, 12);
    uart.write(UART_DLM, 0);
    uart.write(UART_LCR, UART_LCR_WLEN8);
    uart.write(UART_FCR, UART_FCR_ENABLE | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
  }
  VirtualClock clock;
  ScriptedPeer peer;
  Uart16550 uart{clock, peer};
};

TEST_F(software_16550, power_on_state) {
  EXPECT_EQ(uart.read(UART_LSR), UART_LSR_THRE | UART_LSR_TEMT);
  EXPECT_EQ(uart.read(UART_IIR), UART_IIR_NO_INT);
  EXPECT_EQ(uart.read(UART_LCR), 0);
  EXPECT_EQ(uart.read(UART_IER), 0);
  EXPECT_EQ(uart.read(UART_MSR), 0);
  EXPECT_EQ(uart.frame().rate(), 9600u);  // the documented power-on divisor
}

TEST_F(software_16550, divisor_latch_sits_behind_lcr_bit_7) {
  uart.write(UART_IER, 0x05);
  uart.write(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
  uart.write(UART_DLL, 0x34);
  uart.write(UART_DLM, 0x12);
  EXPECT_EQ(uart.read(UART_DLL), 0x34);
  EXPECT_EQ(uart.read(UART_DLM), 0x12);
  uart.write(UART_LCR, UART_LCR_WLEN8);
  EXPECT_EQ(uart.read(UART_IER), 0x05);  // the latch did not overwrite IER
  EXPECT_EQ(uart.frame().divisor, 0x1234u);
  EXPECT_EQ(peer.sent, "");  // writes to DLL sent nothing
  uart.write(UART_SCR, 0xA5);
  EXPECT_EQ(uart.read(UART_SCR), 0xA5);
}

TEST_F(software_16550, frame_timing_follows_divisor_and_format) {
  EXPECT_EQ((Frame{12, 0x03}.char_time()), 1041666u);  // 10 bits at 9600
  EXPECT_EQ((Frame{1, 0x03}.char_time()), 86805u);     // 10 bits at 115200
  EXPECT_EQ((Frame{1, 0x1F}.half_bits()), 24);         // 8E2: 12 bits
  EXPECT_EQ((Frame{1, 0x04}.half_bits()), 15);         // 5 data bits, 1.5 stop
  EXPECT_EQ((Frame{65536, 0x03}.rate()), 1u);
}

TEST_F(software_16550, thre_and_temt_follow_the_shift_register_in_fifo_mode) {
  program_9600();
  const Nanos ct = uart.frame().char_time();
  uart.write(UART_THR, 'A');  // straight to the shift register
  EXPECT_EQ(uart.read(UART_LSR), UART_LSR_THRE);
  uart.write(UART_THR, 'B');  // waits in the FIFO
  EXPECT_EQ(uart.read(UART_LSR), 0);
  EXPECT_EQ(peer.sent, "A");
  clock.advance_to(ct + 1000);
  EXPECT_EQ(uart.read(UART_LSR), UART_LSR_THRE);
  EXPECT_EQ(peer.sent, "AB");
  clock.advance_to(2 * ct + 1000);
  EXPECT_EQ(uart.read(UART_LSR), UART_LSR_THRE | UART_LSR_TEMT);
}

TEST_F(software_16550, receive_fifo_holds_16_and_flags_overrun) {
  program_9600();
  std::string twenty = "ABCDEFGHIJKLMNOPQRST";
  peer.send_at(0, twenty);
  clock.advance_to(100 * uart.frame().char_time());
  EXPECT_EQ(uart.read(UART_LSR), UART_LSR_DR | UART_LSR_OE | UART_LSR_THRE | UART_LSR_TEMT);
  EXPECT_EQ(uart.read(UART_LSR) & UART_LSR_OE, 0);  // cleared by the read
  std::string got;
  while (uart.read(UART_LSR) & UART_LSR_DR) got += static_cast<char>(uart.read(UART_RBR));
  EXPECT_EQ(got, twenty.substr(0, 16));  // an overrun does not overwrite the FIFO
  EXPECT_EQ(uart.read(UART_RBR), 'P');   // empty: reads the last byte again
}

TEST_F(software_16550, without_fifo_the_newest_byte_wins) {
  uart.write(UART_LCR, UART_LCR_WLEN8);
  peer.send_at(0, "XYZ");
  clock.advance_to(10 * uart.frame().char_time());
  EXPECT_EQ(uart.read(UART_LSR) & (UART_LSR_DR | UART_LSR_OE), UART_LSR_DR | UART_LSR_OE);
  EXPECT_EQ(uart.read(UART_RBR), 'Z');
  EXPECT_EQ(uart.read(UART_LSR) & UART_LSR_DR, 0);
}

TEST_F(software_16550, fcr_resets_fifos_and_iir_shows_fifo_mode) {
  program_9600();
  peer.send_at(0, "abc");
  clock.advance_to(5 * uart.frame().char_time());
  EXPECT_EQ(uart.read(UART_IIR), UART_IIR_FE | UART_IIR_NO_INT);
  uart.write(UART_FCR, UART_FCR_ENABLE | UART_FCR_CLEAR_RCVR);
  EXPECT_EQ(uart.read(UART_LSR) & UART_LSR_DR, 0);
  uart.write(UART_FCR, 0);
  EXPECT_EQ(uart.read(UART_IIR), UART_IIR_NO_INT);
}

TEST_F(software_16550, interrupt_identification_by_priority) {
  program_9600();
  uart.write(UART_IER, UART_IER_THRI | UART_IER_RDI);
  EXPECT_EQ(uart.read(UART_IIR), UART_IIR_FE | UART_IIR_THRI);
  EXPECT_EQ(uart.read(UART_IIR), UART_IIR_FE | UART_IIR_NO_INT);  // reading IIR cleared it
  peer.send_at(0, "a");
  clock.advance_to(2 * uart.frame().char_time());
  EXPECT_EQ(uart.read(UART_IIR), UART_IIR_FE | UART_IIR_RDI);
}

TEST_F(software_16550, loopback_returns_own_bytes_and_modem_lines) {
  program_9600();
  uart.write(UART_MCR, UART_MCR_LOOP | UART_MCR_RTS | UART_MCR_OUT2);
  uart.write(UART_THR, 'L');
  clock.advance_to(2 * uart.frame().char_time());
  EXPECT_EQ(uart.read(UART_RBR), 'L');
  EXPECT_EQ(peer.sent, "");
  EXPECT_EQ(uart.read(UART_MSR), UART_MSR_CTS | UART_MSR_DCD | UART_MSR_DCTS | UART_MSR_DDCD);
  EXPECT_EQ(uart.read(UART_MSR), UART_MSR_CTS | UART_MSR_DCD);
}

TEST_F(software_16550, finish_puts_the_fifo_on_the_wire) {
  program_9600();
  uart.write(UART_THR, 'q');
  uart.write(UART_THR, '\r');
  uart.finish();
  EXPECT_EQ(peer.sent, "q\r");
}

// The driver polls LSR thousands of times a character, and the UART answers a
// repeated status read without asking the line when nothing can have changed.
// Whatever happens in between (the clock, news from the line, other registers), it
// must read exactly as a UART that asks the line every time.
TEST(software_16550_status, repeated_status_reads_show_what_asking_the_line_shows) {
  struct Side {
    VirtualClock clock;
    ScriptedPeer peer;
    Uart16550 uart{clock, peer};
  };
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    Side quick, full;
    full.peer.promise_quiet = false;
    std::mt19937 rng(seed);
    auto both_write = [&](std::uint8_t reg, std::uint8_t value) {
      quick.uart.write(reg, value);
      full.uart.write(reg, value);
    };
    both_write(UART_FCR, UART_FCR_ENABLE);
    for (int step = 0; step < 20000; step++) {
      const int op = static_cast<int>(rng() % 100);
      if (op < 55) {
        ASSERT_EQ(quick.uart.read(UART_LSR), full.uart.read(UART_LSR)) << "step " << step;
      } else if (op < 75) {
        Nanos t = quick.clock.now() + rng() % 120'000;
        quick.clock.advance_to(t);
        full.clock.advance_to(t);
      } else if (op < 83) {
        ASSERT_EQ(quick.uart.read(UART_RBR), full.uart.read(UART_RBR)) << "step " << step;
      } else if (op < 90) {
        both_write(UART_THR, static_cast<std::uint8_t>(rng()));
      } else if (op < 96) {
        // News from the line, due soon or already past.
        Nanos now = quick.clock.now();
        Nanos start = now + rng() % 200'000 - std::min<Nanos>(now, 100'000);
        std::string bytes(1 + rng() % 4, static_cast<char>('a' + rng() % 26));
        quick.peer.send_at(start, bytes, quick.uart.frame());
        full.peer.send_at(start, bytes, full.uart.frame());
      } else if (op < 98) {
        ASSERT_EQ(quick.uart.read(UART_IIR), full.uart.read(UART_IIR)) << "step " << step;
      } else {
        // Another rate or framing: 115200 or 9600, 8N1 or 7E1.
        both_write(UART_LCR, UART_LCR_DLAB);
        both_write(UART_DLL, rng() % 2 == 0 ? 1 : 12);
        both_write(UART_LCR, rng() % 2 == 0 ? UART_LCR_WLEN8 : std::uint8_t{0x02 | UART_LCR_PARITY | UART_LCR_EPAR});
      }
    }
    EXPECT_EQ(quick.peer.sent, full.peer.sent);
  }
}

}  // namespace
}  // namespace rs485::test
