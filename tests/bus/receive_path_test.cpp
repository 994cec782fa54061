// A remote reading a batch of late lines takes the cheap path: the UART asks the
// line only once something may be due, and the decoder decodes a run of characters
// at a time, the common ones without sampling. What the station reads must be what
// the full path gives, register read by register read: a UART that asks the line
// at every read, in front of a receiver that decodes each character from scratch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/line_decode.h"
#include "fuzz/stepwise_decoder.h"
#include "support/virtual_clock.h"

namespace rs485::bus::test {
namespace {

const Frame B115200{1, UART_LCR_WLEN8};
const Frame B57600{2, UART_LCR_WLEN8};
const Frame B1200{96, UART_LCR_WLEN8};

// The wire side of a station's UART, as BusWire has it, over either receiver.
template <class Decoder>
class DecoderWire final : public Wire {
 public:
  explicit DecoderWire(bool promise_quiet) : promise_quiet_(promise_quiet) {}
  void add(const LineChar& c) {
    decoder_.add(c);
    note_news();
  }
  void garble(std::uint32_t id) {
    decoder_.garble(id);
    note_news();
  }
  void transmit(std::uint8_t, const Frame&, Nanos) override {}
  std::optional<RxChar> receive(Nanos now, const Frame& frame) override {
    if (!(frame == decoder_.frame())) decoder_.set_frame(frame);
    return decoder_.take(now);
  }
  std::optional<Nanos> next_due() override { return decoder_.next_due(); }
  Nanos quiet_until() override { return promise_quiet_ ? decoder_.next_due().value_or(NEVER) : 0; }

 private:
  Decoder decoder_;
  bool promise_quiet_;
};

// One station: its clock, its wire and its UART, programmed as the driver does.
template <class Decoder>
struct Station {
  explicit Station(bool cheap) : wire(cheap) {
    uart.write(UART_LCR, UART_LCR_DLAB);
    uart.write(UART_DLL, 1);
    uart.write(UART_DLM, 0);
    uart.write(UART_LCR, UART_LCR_WLEN8);
    uart.write(UART_FCR, UART_FCR_ENABLE);
  }
  std::uint8_t read(std::uint8_t reg) {
    std::uint8_t v = uart.read(reg);
    clock.on_access(true, 0, v);
    return v;
  }
  rs485::test::VirtualClock clock;
  DecoderWire<Decoder> wire;
  Uart16550 uart{clock, wire};
};

struct Sent {
  std::string text;
  Frame frame = B115200;
  Nanos gap = 0;  // of silence before it
  bool garbled = false;
  Nanos back = 0;  // it starts this long before the one before it ends (another sender)
};

// Characters back to back within each piece, stamped from `start`.
std::vector<LineChar> line_of(const std::vector<Sent>& pieces, Nanos start) {
  std::vector<LineChar> line;
  Nanos t = start;
  std::uint32_t id = 1;
  for (const Sent& p : pieces) {
    t += p.gap;
    t -= p.back;
    for (char ch : p.text) {
      line.push_back(LineChar{t, p.frame, static_cast<std::uint8_t>(ch), p.garbled, id++});
      t += p.frame.char_time();
    }
  }
  return line;
}

struct Trace {
  const char* name;
  std::vector<Sent> pieces;
  std::uint8_t shows;  // the status bits the trace must bring up
  // The driver stops reading for this long once it has the whole batch: the FIFO fills.
  Nanos stall = 0;
};

TEST(receive_path, the_cheap_path_reads_as_the_full_path_register_by_register) {
  const std::vector<Trace> traces = {
      {"lines back to back",
       {{"&001\r"}, {"Echo from remote_PC_1\r", B115200, 100'000}, {"&002\r", B115200, 0}},
       UART_LSR_DR},
      {"a sender at another rate: framing errors",
       {{"&001\r"}, {"Echo from remote_PC_1\r", B57600, 50'000}},
       UART_LSR_FE},
      {"the line held low: a break",
       {{"ab"}, {std::string(1, '\0'), B1200, 20'000}, {"cd\r", B115200, 20'000}},
       UART_LSR_BI},
      {"a collision", {{"&0"}, {"01", B115200, 0, true}, {"\r&003\r", B115200, 30'000}}, UART_LSR_FE},
      {"overlapping senders",
       {{"&001\r"}, {"xy", B115200, 0, false, 40'000}, {"Echo\r", B57600, 0, false, 10'000}},
       UART_LSR_FE},
      {"an overrun", {{"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ\r&001\r"}}, UART_LSR_OE, 3'000'000},
  };
  for (const Trace& t : traces) {
    SCOPED_TRACE(t.name);
    Station<LineDecoder> cheap(true);
    Station<StepwiseDecoder> full(false);
    // A batch handed over late, part of it while the station reads.
    auto line = line_of(t.pieces, 1'000'000);
    const std::size_t early = line.size() / 2;
    for (std::size_t i = 0; i < early; i++) {
      cheap.wire.add(line[i]);
      full.wire.add(line[i]);
    }
    std::size_t chars = 0;
    std::uint8_t seen = 0;
    bool stalled = false;
    for (int read = 0; read < 4000; read++) {
      if (read == 40) {
        for (std::size_t i = early; i < line.size(); i++) {
          cheap.wire.add(line[i]);
          full.wire.add(line[i]);
        }
      }
      std::uint8_t lsr = cheap.read(UART_LSR);
      ASSERT_EQ(lsr, full.read(UART_LSR)) << "read " << read;
      seen |= lsr;
      if ((lsr & UART_LSR_DR) != 0) {
        ASSERT_EQ(cheap.read(UART_RBR), full.read(UART_RBR)) << "read " << read;
        chars++;
      }
      // As the pacer reads late news: on to the next character as it comes due.
      Nanos to = full.wire.next_due().value_or(0);
      if (read > 40 && t.stall != 0 && !stalled) {
        stalled = true;
        to = full.clock.now() + t.stall;
      }
      cheap.clock.advance_to(to);
      full.clock.advance_to(to);
    }
    EXPECT_EQ(seen & t.shows, t.shows);
  }
}

// LSR's FIFO error bit: set while a character with an error is in the FIFO, clear
// once the status read that reported it at the top has cleared its errors.
TEST(receive_path, the_fifo_error_bit_follows_the_characters_with_errors) {
  Station<LineDecoder> s(true);
  for (const LineChar& c : line_of({{"a"}, {"b", B57600, 10'000}, {"c", B115200, 10'000}}, 0)) s.wire.add(c);
  s.clock.advance_to(SECOND);
  const std::uint8_t idle = UART_LSR_THRE | UART_LSR_TEMT;
  EXPECT_EQ(s.read(UART_LSR), idle | UART_LSR_DR | UART_LSR_FIFOE);
  EXPECT_EQ(s.read(UART_RBR), 'a');
  std::uint8_t bad = s.read(UART_LSR);
  EXPECT_EQ(bad & (UART_LSR_DR | UART_LSR_FE | UART_LSR_FIFOE), UART_LSR_DR | UART_LSR_FE | UART_LSR_FIFOE);
  // What the slower sender's character reads as, then the last: clean, alone in the FIFO.
  std::uint8_t lsr = 0, last = 0;
  for (std::uint8_t again = s.read(UART_LSR); (again & UART_LSR_DR) != 0; again = s.read(UART_LSR)) {
    lsr = again;
    last = s.read(UART_RBR);
  }
  EXPECT_EQ(last, 'c');
  EXPECT_EQ(lsr, idle | UART_LSR_DR);
}

}  // namespace
}  // namespace rs485::bus::test
