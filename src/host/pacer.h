// Port reads take time, as on the PC the station program was written for.
//
// Every port access adds 1 µs to a virtual clock, the clock the software UARTs run
// on, so a poll-count time-out of 60001 reads lasts about 60 ms. The station may
// run at most MAX_LEAD ahead of real time. It never shows a character from the
// line before real time reaches its stop bit; the last one in hand (the one it may
// answer) to the microsecond, those before it together, once the last is near. Its
// own transmitter's flips need no real time: its characters carry their start
// stamps, so it runs through its transmission (skipping the THRE polls in between)
// and hands the line what it started in one go, before it blocks. It blocks
// instead of spinning: in one ppoll on its wait sources and standard input.
//
// News (characters from the line) moves virtual time to when it came due: back to
// real time when the station was ahead, or into the past when it came late (the
// bus hands idle stations whole lines at once), so the station reads it in the
// order and spacing it crossed the wire, skipping from character to character
// until it has caught up. Virtual time never goes back into the station's own
// transmission, and a write to an idle transmitter starts at real time, so what a
// station starts sending goes on the wire at the real time it sent it.
#ifndef RS485_PACER_H
#define RS485_PACER_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "host/port_space.h"
#include "model/wait_source.h"

namespace rs485 {

class Pacer final : public Clock, public PortObserver {
 public:
  static constexpr Nanos PER_ACCESS = 1000;
  static constexpr Nanos MAX_LEAD = 1024 * PER_ACCESS;
  // While its transmitter is busy a station may run further ahead: a line of up to
  // 36 characters, its check and its end then reach the bus in one message at 9600
  // bit/s and above, and wake the hub and each listener once. What it reads from
  // the line still waits for real time.
  static constexpr Nanos TX_LEAD = 48 * MAX_LEAD;
  // The last stretch before the last character in hand is spun, not slept, by a
  // station that sent lately: when it answers is what the other end sees.
  static constexpr Nanos SPIN = 20'000;
  static constexpr Nanos NAP = 50'000;
  // Characters in hand before the last are read this long before it is due.
  static constexpr Nanos NEAR_LAST = SPIN + NAP;
  static constexpr Nanos SPIN_AFTER_SEND = 100'000'000;
  static constexpr int CHECK_EVERY = 64;  // accesses between looks at the real clock

  Pacer();
  Nanos now() override { return v_; }
  void on_access(bool is_read, std::uint16_t port, std::uint8_t value) override;
  void before_write(std::uint16_t port) override;

  void add_source(WaitSource* s) { sources_.push_back(s); }
  // A real UART behind COM `com` (1 to 4): its accesses take real time already.
  void leave_unpaced(int com) {
    unpaced_.at(com - 1) = true;
    any_unpaced_ = true;
  }
  // After the console blocked: virtual time catches up with real time.
  void resync();
  // Hands every source's gathered characters to its line: before the station blocks.
  void flush();
  // Called before each wait that really sleeps (the console's held output goes then).
  void before_sleep(void (*hook)()) { before_sleep_ = hook; }
  // Called by the key test. When the only access since the last one was a status
  // read that found nothing, the station is idle: block until input, a key, or an
  // event, instead of spinning through the loop. True when it blocked.
  bool idle(int console_fd);

 private:
  // Blocks until real time reaches `until` or a source (or the console) has input.
  // True when a source had news.
  // `arrival`: the wait is for a character from the line, which may be spun for.
  bool wait_real(Nanos until, int console_fd, bool arrival = false);
  std::optional<Nanos> next_event();
  std::optional<Nanos> next_arrival();
  std::optional<Nanos> last_arrival();
  bool may_have_news();
  void wait_for_arrivals();
  void skip_to_flip();
  std::optional<Nanos> transmitting_until();  // the latest, over every source
  void to_news();
  // Every CHECK_EVERY accesses: real time may have moved on, or left the station behind.
  [[gnu::noinline]] void look_at_real_time();
  // `wrote`: the access was a write, which may have started a transmitter.
  void refresh_event(bool wrote = false);
  // The line's part of refresh_event(), asked after every character.
  void refresh_arrival() {
    if (sources_.size() == 1) {
      arrival_ = sources_.front()->arrival_at();  // a station with one port, the usual case
      return;
    }
    Nanos arrival = NEVER;
    for (WaitSource* s : sources_) arrival = std::min(arrival, s->arrival_at());
    arrival_ = arrival;
  }

  bool unpaced(std::uint16_t port) const;
  Nanos lead() const { return tx_event_ ? TX_LEAD : MAX_LEAD; }

  std::vector<WaitSource*> sources_;
  void (*before_sleep_)() = nullptr;
  std::array<bool, 4> unpaced_{};
  bool any_unpaced_ = false;
  Nanos v_ = monotonic_now();
  Nanos last_write_ = 0;
  Nanos catch_up_to_ = 0;  // while reading late news: the present it catches up to
  Nanos arrival_ = NEVER;          // the next character due from the line, NEVER for none
  std::optional<Nanos> tx_event_;  // the station's own transmitter's next flip
  Nanos tx_end_ = 0;               // when the last character it started ends
  int countdown_ = CHECK_EVERY;
  int accesses_since_key_test_ = 0;
  bool last_read_idle_ = false;
  bool passed_ = false;  // the last access reached arrival_ or tx_event_
};

}  // namespace rs485

#endif
