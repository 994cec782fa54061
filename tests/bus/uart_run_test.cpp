// A UART reading the line from the run of characters the decoder made ahead must show
// the station exactly what it shows when it asks the line for every character:
// each read's register, value and time, and when the next character is due.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/uart16550.h"
#include "wire/line_decode.h"

namespace rs485::bus {
namespace {

constexpr std::uint8_t LCR_8N1 = UART_LCR_WLEN8;
constexpr std::uint8_t LCR_7E1 = 0x02 | UART_LCR_PARITY | UART_LCR_EPAR;
const Frame B115200{1, LCR_8N1};
const Frame B9600{12, LCR_8N1};
const Frame B19200{6, LCR_8N1};
const Frame B11520{10, LCR_8N1};
constexpr Nanos T0 = 1'000'000'000;
constexpr Nanos ACCESS = 1000;  // each port access, as the pacer counts it

class StepClock final : public Clock {
 public:
  Nanos now() override { return t; }
  Nanos t = T0;
};

// The characters the hub relayed, on a receiver's decoder: with `runs` off the wire
// offers no run, and the UART asks it for each character.
class RelayedLine final : public Wire {
 public:
  explicit RelayedLine(bool runs) : runs_(runs) {}
  void relay(const LineChar& c) {
    note_news();
    decoder.add(c);
  }
  void collide(std::uint32_t id) {
    note_news();
    decoder.garble(id);
  }
  void transmit(std::uint8_t, const Frame&, Nanos) override {}
  std::optional<RxChar> receive(Nanos now, const Frame& frame) override {
    asked++;
    if (!(frame == decoder.frame())) decoder.set_frame(frame);
    return decoder.take(now);
  }
  std::optional<Nanos> next_due() override { return decoder.next_due(); }
  Nanos quiet_until() override { return decoder.due_at(); }
  std::span<const DueChar> ahead(const Frame& frame, Nanos& until) override {
    until = 0;
    if (!runs_ || !(frame == decoder.frame())) return {};
    until = NEVER;
    return decoder.ahead();
  }
  void took(std::size_t n) override { decoder.took(n); }

  LineDecoder decoder;
  int asked = 0;

 private:
  bool runs_;
};

// Sent back to back at `frame` from `start`, ids from `id` on.
std::vector<LineChar> sent(const std::string& text, const Frame& frame, Nanos start, std::uint32_t id = 1) {
  std::vector<LineChar> line;
  for (char ch : text) {
    line.push_back(LineChar{start, frame, static_cast<std::uint8_t>(ch), false, id++});
    start += frame.char_time();
  }
  return line;
}

std::vector<LineChar> operator+(std::vector<LineChar> a, const std::vector<LineChar>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Read {
  std::uint8_t reg;
  std::uint8_t value;
  Nanos at;
  std::optional<Nanos> next;  // what the pacer takes for its next event
  bool operator==(const Read&) const = default;
};

struct Trace {
  const char* what;
  Frame rx;
  bool fifo;
  std::vector<LineChar> line;   // there before the first read
  int late_at;                  // at this read (0: never) ...
  std::vector<LineChar> late;   // ... these arrive,
  std::uint32_t collided;       // and this one (0: none) turns out to have collided
  Nanos pause;                  // after each character taken: the station busy elsewhere
  std::uint8_t shows;           // status bits some read must show
  int pauses;                   // how many characters the pause follows (0: every one)
};

const Nanos C115 = B115200.char_time();

const std::vector<Trace> TRACES = {
    {"a line back to back", B115200, true, sent("Echo from remote_PC_7\r", B115200, T0), 0, {}, 0, 0, UART_LSR_DR, 0},
    {"a line read by a slow station: the FIFO fills and overruns", B115200, true,
     sent("ABCDEFGHIJKLMNOPQRSTUVWXYZ", B115200, T0), 0, {}, 0, 20 * C115, UART_LSR_OE, 0},
    {"a station busy once: the FIFO overruns, then it reads on", B115200, true,
     sent("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", B115200, T0), 0, {}, 0, 20 * C115,
     UART_LSR_OE, 1},
    {"no FIFO: each character a slow station misses overruns the one before", B115200, false,
     sent("overrun", B115200, T0), 0, {}, 0, 3 * C115 / 2, UART_LSR_OE, 0},
    {"framing errors: a faster sender", B11520, true, sent("\x0f\x0f", B9600, T0) + sent("ok", B11520, T0 + 4 * B9600.char_time(), 3), 0, {}, 0, 0, UART_LSR_FE, 0},
    {"a break: the line held low", B19200, true,
     sent("a", B19200, T0) + sent(std::string(1, '\0'), B9600, T0 + B19200.char_time(), 2) +
         sent("b", B19200, T0 + 3 * B9600.char_time(), 3),
     0, {}, 0, 0, UART_LSR_BI, 0},
    {"parity errors: 8N1 heard as 7E1", Frame{1, LCR_7E1}, true, sent("abcabc", B115200, T0), 0, {}, 0, 0, UART_LSR_PE, 0},
    {"a gap between lines", B115200, true,
     sent("&001\r", B115200, T0) + sent("Echo\r", B115200, T0 + 300 * C115, 6), 0, {}, 0, 0, UART_LSR_DR, 0},
    {"characters arriving mid-read, one of them colliding", B115200, true, sent("first", B115200, T0), 7,
     sent("second", B115200, T0 + 5 * C115, 6) + sent("X", B115200, T0 + 8 * C115, 20), 8, 0, UART_LSR_FE, 0},
    {"late news due before what was read", B115200, true, sent("later", B115200, T0 + 10 * C115), 3,
     sent("soon", B115200, T0, 6), 0, 0, UART_LSR_DR, 0},
};

// A station polling its line: status, then data when there is some, now and then the
// interrupt identification; every access a microsecond, the gaps in between waited out.
std::vector<Read> replay(const Trace& t, bool runs, int& asked) {
  StepClock clock;
  RelayedLine wire(runs);
  Uart16550 uart(clock, wire);
  auto write = [&](std::uint8_t reg, std::uint8_t value) {
    uart.write(reg, value);
    clock.t += ACCESS;
  };
  write(UART_LCR, UART_LCR_DLAB);
  write(UART_DLL, static_cast<std::uint8_t>(t.rx.divisor));
  write(UART_DLM, static_cast<std::uint8_t>(t.rx.divisor >> 8));
  write(UART_LCR, t.rx.lcr);
  if (t.fifo) write(UART_FCR, UART_FCR_ENABLE);
  write(UART_IER, UART_IER_RDI | UART_IER_RLSI);
  for (const LineChar& c : t.line) wire.relay(c);
  std::vector<Read> reads;
  auto read = [&](std::uint8_t reg) {
    std::uint8_t value = uart.read(reg);
    reads.push_back(Read{reg, value, clock.t, wire.next_due()});
    clock.t += ACCESS;
    return value;
  };
  int taken = 0;
  for (int n = 1; n < 4000; n++) {
    if (n == t.late_at) {
      for (const LineChar& c : t.late) wire.relay(c);
      if (t.collided != 0) wire.collide(t.collided);
    }
    if (n % 7 == 0) read(UART_IIR);
    if ((read(UART_LSR) & UART_LSR_DR) == 0) {
      // Nothing in hand: on to the next character, as the pacer skips there.
      if (auto due = wire.next_due(); due && *due > clock.t && n % 3 != 0) clock.t = *due;
      continue;
    }
    read(UART_RBR);
    if (t.pauses == 0 || taken++ < t.pauses) clock.t += t.pause;
  }
  asked = wire.asked;
  return reads;
}

TEST(uart_run, reads_from_the_decoded_run_show_what_asking_the_line_shows) {
  for (const Trace& t : TRACES) {
    SCOPED_TRACE(t.what);
    int asked_run = 0, asked_full = 0;
    std::vector<Read> quick = replay(t, true, asked_run);
    std::vector<Read> full = replay(t, false, asked_full);
    ASSERT_EQ(quick.size(), full.size());
    for (std::size_t i = 0; i < quick.size(); i++) {
      ASSERT_EQ(quick[i], full[i]) << "read " << i << " of register " << int{full[i].reg} << " at "
                                   << full[i].at - T0 << " ns: " << int{quick[i].value} << " against "
                                   << int{full[i].value};
    }
    EXPECT_LT(asked_run, asked_full);  // the run was read, not the line
    std::uint8_t shown = 0;
    for (const Read& r : full) {
      if (r.reg == UART_LSR) shown |= r.value;
    }
    EXPECT_EQ(shown & t.shows, t.shows);
  }
}

}  // namespace
}  // namespace rs485::bus
