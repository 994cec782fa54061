// The pacer: port accesses cost real time, and an idle station sleeps until news.
#include "host/pacer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "common/uart_regs.h"

namespace rs485::test {
namespace {

constexpr std::uint16_t COM1_LSR = 0x3F8 + UART_LSR;
constexpr std::uint16_t COM1_RBR = 0x3F8 + UART_RBR;

struct PipeSource final : WaitSource {
  PipeSource() { EXPECT_EQ(pipe(fds), 0); }
  ~PipeSource() override {
    close(fds[0]);
    close(fds[1]);
  }
  int fd() override { return fds[0]; }
  void on_readable() override {
    char c;
    if (read(fds[0], &c, 1) == 1) readable_calls++;
  }
  std::optional<Nanos> next_event() override { return std::nullopt; }
  std::optional<Nanos> next_wakeup() override { return wakeup; }
  int fds[2];
  int readable_calls = 0;
  std::optional<Nanos> wakeup;
};

// A source whose only events are its own transmitter's flips.
struct Transmitter final : WaitSource {
  int fd() override { return -1; }
  void on_readable() override {}
  std::optional<Nanos> next_event() override { return flip; }
  std::optional<Nanos> next_arrival() override { return std::nullopt; }
  std::optional<Nanos> transmitting_until() override { return flip; }
  void flush() override { flushes++; }
  std::optional<Nanos> flip;
  int flushes = 0;
};

TEST(pacer, idle_pass_sleeps_until_a_source_has_input) {
  Pacer pacer;
  PipeSource source;
  pacer.add_source(&source);
  std::atomic<Nanos> written{0};
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    written = monotonic_now();
    EXPECT_EQ(write(source.fds[1], "x", 1), 1);
  });
  pacer.on_access(true, COM1_LSR, UART_LSR_THRE);  // a status read that found nothing
  pacer.idle(-1);
  writer.join();
  ASSERT_NE(written, 0u);
  EXPECT_EQ(source.readable_calls, 1);
  // The pacer's clock stood 30 ms back, where the status read left it: the news
  // brings it to the present, not past it.
  EXPECT_GE(pacer.now(), written.load());
  EXPECT_LE(pacer.now(), monotonic_now());
}

// What a station gathered to send must be on its way before it sleeps: a peer
// waiting for that line would otherwise wait as long as the station sleeps.
TEST(pacer, sources_flush_before_the_station_sleeps) {
  struct Gathering final : WaitSource {
    int fd() override { return -1; }
    void on_readable() override {}
    std::optional<Nanos> next_event() override { return std::nullopt; }
    std::optional<Nanos> next_wakeup() override { return wakeup; }
    void flush() override { flushed_at = monotonic_now(); }
    Nanos wakeup = 0;
    Nanos flushed_at = 0;
  } source;
  Pacer pacer;
  pacer.add_source(&source);
  Nanos start = monotonic_now();
  source.wakeup = start + 200'000'000;
  pacer.on_access(true, COM1_LSR, UART_LSR_THRE);  // idle: the key test sleeps
  pacer.idle(-1);
  ASSERT_NE(source.flushed_at, 0u);
  EXPECT_LT(source.flushed_at, source.wakeup);  // before the sleep, not after it
  EXPECT_GE(monotonic_now(), source.wakeup);
}

// Polling THRE while a character goes out: nothing the driver could see changes
// before the transmitter flips, or before a character from the line comes due.
TEST(pacer, waiting_for_the_transmitter_skips_to_what_comes_first) {
  struct Transmitting final : WaitSource {
    int fd() override { return -1; }
    void on_readable() override {}
    std::optional<Nanos> next_event() override { return earliest(arrival, flip); }
    std::optional<Nanos> next_arrival() override { return arrival; }
    std::optional<Nanos> transmitting_until() override { return flip; }
    std::optional<Nanos> arrival;
    std::optional<Nanos> flip;
  };
  struct Case {
    const char* what;
    Nanos arrival;  // from now; 0: none
    Nanos flip;
    Nanos expected;
  };
  const Case cases[] = {
      {"the flip", 0, 500'000, 500'000},
      {"a character due before it", 200'000, 500'000, 200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Transmitting source;
    Pacer pacer;
    pacer.add_source(&source);
    Nanos t0 = pacer.now();
    if (c.arrival != 0) source.arrival = t0 + c.arrival;
    source.flip = t0 + c.flip;
    pacer.on_access(false, 0x3F8 + UART_SCR, 0);  // a write: the pacer looks at its sources
    pacer.on_access(true, COM1_LSR, 0);           // THRE clear
    EXPECT_EQ(pacer.now(), t0 + c.expected);
  }
}

// A station that fell behind real time (descheduled) and writes THR: to an idle
// transmitter the character starts now; behind a busy one it follows the one
// going out without a gap, as on the chip, wherever real time is.
TEST(pacer, a_write_starts_now_only_on_an_idle_transmitter) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    Transmitter source;
    Pacer pacer;
    pacer.add_source(&source);
    Nanos before = pacer.now();
    if (busy) source.flip = before + 100'000;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Nanos real = monotonic_now();
    pacer.before_write(0x3F8 + UART_THR);
    if (busy) {
      EXPECT_EQ(pacer.now(), before);
    } else {
      EXPECT_GE(pacer.now(), real);
    }
  }
}

// A station that went back to its idle loop with a character still in the transmit
// FIFO: that character reaches the line when the one before it ends in virtual
// time. Sleeping until then in real time would hand it to the line after it began.
TEST(pacer, an_idle_pass_does_not_sleep_while_the_transmitter_is_busy) {
  // The wrong way always sleeps to the flip; a loaded machine may stall the right
  // one that long only now and then.
  bool before_the_flip = false;
  for (int attempt = 0; attempt < 5 && !before_the_flip; attempt++) {
    Transmitter source;
    Pacer pacer;
    pacer.add_source(&source);
    Nanos flip = monotonic_now() + Pacer::TX_LEAD / 2;
    source.flip = flip;
    pacer.on_access(false, 0x3F8 + UART_THR, 'x');  // the transmitter is busy
    pacer.idle(-1);                                  // the key test after the line
    pacer.on_access(true, COM1_LSR, UART_LSR_THRE);  // then one status read a pass: idle
    pacer.idle(-1);
    EXPECT_EQ(pacer.now(), flip);  // on to the flip, where the next character starts
    before_the_flip = monotonic_now() < flip;
  }
  EXPECT_TRUE(before_the_flip);
}

// A line the station has sent through in virtual time goes to the line then, in
// one piece: not when the station next blocks, which may be a lead later.
TEST(pacer, a_transmission_done_in_virtual_time_is_handed_over_at_once) {
  Transmitter source;
  Pacer pacer;
  pacer.add_source(&source);
  source.flip = pacer.now() + Pacer::MAX_LEAD / 2;
  pacer.on_access(false, 0x3F8 + UART_THR, 'x');  // starts the transmitter
  pacer.on_access(true, COM1_LSR, 0);              // THRE clear: on to the flip
  pacer.on_access(true, COM1_LSR, UART_LSR_THRE | UART_LSR_TEMT);
  EXPECT_EQ(source.flushes, 0);
  source.flip.reset();  // the UART is done
  pacer.on_access(true, COM1_LSR, UART_LSR_THRE | UART_LSR_TEMT);
  EXPECT_EQ(source.flushes, 1);
}

TEST(pacer, busy_passes_do_not_sleep) {
  // A wake-up far past any scheduling delay: a pass that slept on it would end late.
  constexpr Nanos WAKEUP = 10'000'000'000u;
  constexpr Nanos BOUND = 2'000'000'000u;
  struct Pass {
    const char* what;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> reads;
  };
  const Pass passes[] = {
      {"a status read found data", {{COM1_LSR, UART_LSR_DR}}},
      {"two accesses", {{COM1_LSR, 0}, {0x3F8 + UART_RBR, 0}}},
      {"no access (a refused port)", {}},
  };
  Pacer pacer;
  PipeSource source;
  source.wakeup = monotonic_now() + WAKEUP;
  pacer.add_source(&source);
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.what);
    for (auto [port, value] : pass.reads) pacer.on_access(true, port, value);
    Nanos start = monotonic_now();
    pacer.idle(-1);
    EXPECT_LT(monotonic_now() - start, BOUND);
  }
  EXPECT_EQ(source.readable_calls, 0);
}

TEST(pacer, a_poll_count_takes_real_time) {
  Pacer pacer;
  pacer.resync();
  Nanos start = monotonic_now();
  for (int n = 0; n < 60001; n++) pacer.on_access(true, COM1_LSR, 0);
  // Never faster than a microsecond a read, give or take the lead allowed (checked
  // every CHECK_EVERY reads).
  EXPECT_GE(monotonic_now() - start + Pacer::MAX_LEAD + Pacer::CHECK_EVERY * Pacer::PER_ACCESS,
            60'001'000u);
}

// Characters a station comes back to late (it was blocked, or not scheduled) are
// read one after the other from when each came due, never poured in all at once.
TEST(pacer, catching_up_goes_from_event_to_event) {
  struct Events final : WaitSource {
    int fd() override { return -1; }
    void on_readable() override {}
    std::optional<Nanos> next_event() override {
      if (taken >= due.size()) return std::nullopt;
      return due[taken];
    }
    std::vector<Nanos> due;
    std::size_t taken = 0;
  } events;
  Pacer pacer;
  pacer.add_source(&events);
  Nanos t0 = monotonic_now();
  events.due = {t0 + 1'000'000, t0 + 2'000'000, t0 + 3'000'000};
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // all three are due now
  pacer.resync();
  EXPECT_EQ(pacer.now(), events.due[0]);
  // The UART takes a character at one access. Taking it from RBR, or a status read
  // that finds none, moves on to the next; looking at the status again while one is
  // held does not, or a character would come in at every access and overrun.
  events.taken = 1;
  pacer.on_access(true, COM1_LSR, UART_LSR_DR);
  EXPECT_EQ(pacer.now(), events.due[0] + Pacer::PER_ACCESS);
  pacer.on_access(true, COM1_RBR, 'A');
  EXPECT_EQ(pacer.now(), events.due[1]);
  events.taken = 2;
  for (int n = 0; n < 2; n++) pacer.on_access(true, COM1_LSR, UART_LSR_DR);  // as between two lines
  EXPECT_EQ(pacer.now(), events.due[1] + 2 * Pacer::PER_ACCESS);
  pacer.on_access(true, COM1_RBR, 'B');
  EXPECT_EQ(pacer.now(), events.due[2]);
  events.taken = 3;
  for (int n = 0; n < 2; n++) pacer.on_access(true, COM1_LSR, UART_LSR_THRE);
  EXPECT_GE(pacer.now(), t0 + 5'000'000);  // nothing left: the present
}

}  // namespace
}  // namespace rs485::test
