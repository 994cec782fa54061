// Port reads take time, as on the PC the station program was written for.
//
// Every port access adds 1 µs to a virtual clock, the clock the software UARTs run
// on, so a poll-count time-out of 60001 reads lasts about 60 ms. The station may
// run at most MAX_LEAD ahead of real time; it never passes an event it could see
// (a character becoming due, the transmitter flipping) before real time reaches it,
// so what crosses the wire happens at real times. It blocks instead of spinning:
// in one ppoll on its wait sources and standard input. When news arrives while it
// is ahead, virtual time drops back to real time (but never into its own
// transmission), so its reaction goes on the wire at the real time it happened.
#ifndef RS485_PACER_H
#define RS485_PACER_H

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/host/port_space.h"
#include "platform/uart16550.h"

namespace rs485 {

// Something a station waits on besides its console: a bus connection, a device.
class WaitSource {
 public:
  virtual ~WaitSource() = default;
  virtual int fd() = 0;            // a descriptor to poll for input, or -1
  virtual void on_readable() = 0;  // takes in what arrived, never blocking
  // The next moment the station could observe a change: a character due, a flip
  // of THRE or TEMT.
  virtual std::optional<Nanos> next_event() = 0;
  // Housekeeping that needs a wake-up but is invisible to the program (reconnecting).
  virtual std::optional<Nanos> next_wakeup() { return std::nullopt; }
  // While a character is going out: when the transmitter will be done with it.
  virtual std::optional<Nanos> transmitting_until() { return std::nullopt; }
};

Nanos monotonic_now();

class Pacer final : public Clock, public PortObserver {
 public:
  static constexpr Nanos PER_ACCESS = 1000;
  static constexpr Nanos MAX_LEAD = 1024 * PER_ACCESS;
  static constexpr Nanos SPIN = 20'000;  // the last stretch before an event is spun, not slept
  static constexpr int CHECK_EVERY = 64;  // accesses between looks at the real clock

  Nanos now() override { return v_; }
  void on_access(bool is_read, std::uint16_t port, std::uint8_t value) override;

  void add_source(WaitSource* s) { sources_.push_back(s); }
  // After the console blocked: virtual time catches up with real time.
  void resync();
  // Called by the key test. When the only access since the last one was a status
  // read that found nothing, the station is idle: block until input, a key, or an
  // event, instead of spinning through the loop.
  void idle(int console_fd);

 private:
  // Blocks until real time reaches `until` or a source (or the console) has input.
  void wait_real(Nanos until, int console_fd);
  std::optional<Nanos> next_event();
  void back_to_real();
  void refresh_event() { event_ = next_event(); }

  std::vector<WaitSource*> sources_;
  Nanos v_ = monotonic_now();
  std::optional<Nanos> event_;
  int countdown_ = CHECK_EVERY;
  int accesses_since_key_test_ = 0;
  bool last_read_idle_ = false;
};

}  // namespace rs485

#endif
