// Real serial ports through gensio: a device on this machine (`serialdev,/dev/ttyUSB0`)
// or a network serial port (`tcp,HOST,PORT` raw, `telnet(rfc2217),tcp,HOST,PORT`).
//
// A software 16550 stands in front of the device, on the station's clock (the Pacer),
// so polling loops and time-outs behave as on the bus. What the driver programs into
// the divisor latch and LCR becomes the device's line settings; what arrives is fed
// to the UART at most one character per character time, as a receiver takes it in;
// FIFO resets flush the host's queues; TEMT waits until the host has sent everything.
//
// The station's polling never calls gensio: bytes cross lock-free rings to one event
// loop thread shared by every gensio port, started on first use (a process that
// forks, e.g. to start a bus hub, should do so before). Problems are reported once,
// naming the port; the line is then silent and the port is reopened every
// RETRY_INTERVAL, with the line settings sent again (a new ser2net connection starts
// at its configured rate).
//
// This header needs no gensio. A build without libgensio links gensio_absent.cpp
// instead, whose make_gensio_port refuses every setting.
#ifndef RS485_GENSIO_PORT_H
#define RS485_GENSIO_PORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/gensio_report.h"
#include "backends/gensio_setting.h"
#include "common/result.h"
#include "model/uart16550.h"
#include "model/wait_source.h"

namespace rs485 {

class GensioLink;
class GensioLoop;
struct TxItem;

// The wire behind the software UART: the station's side of the rings.
class GensioWire final : public Wire {
 public:
  explicit GensioWire(std::shared_ptr<GensioLink> link);
  void transmit(std::uint8_t byte, const Frame& frame, Nanos start) override;
  std::optional<RxChar> receive(Nanos now, const Frame& frame) override;
  std::optional<Nanos> next_due() override;
  void fifos_cleared(bool receiver, bool transmitter) override;
  bool holding() override;
  // When the last character the device has given so far is due.
  std::optional<Nanos> last_due();
  // Hands over what transmit() gathered. Once something calls this (the Pacer, before
  // it blocks), a line's characters after its first wait for it and go out together.
  void flush();
  void gather() { gather_ = true; }

 private:
  void note_frame(const Frame& frame);
  std::optional<Nanos> head_due();
  // Hands what transmit() gathered to the loop thread, and wakes it.
  void queue_unsent();
  // A marker for the loop, behind every byte sent before it.
  void push_marker(const TxItem& marker);

  std::shared_ptr<GensioLink> link_;
  std::uint32_t frame_key_;
  Nanos char_time_;
  // When the UART took the last character (when it was due, unless that was more
  // than a character time ago). What the host holds is fed to the UART one
  // character time after the one before it, so a station that was descheduled (its
  // clock jumps) does not find a backlog due all at once and overrun its FIFO: the
  // host's queue stands for the device's own buffer.
  Nanos last_taken_ = 0;
  std::vector<std::uint8_t> unsent_;
  bool gather_ = false;  // someone calls flush()
  bool sending_direct_ = false;  // flush() wrote straight to the device; not known to be out
  Nanos next_drain_check_ = 0;
};

class GensioPort final : public PortBackend, public WaitSource {
 public:
  using Reporter = GensioReporter;
  static constexpr Nanos RETRY_INTERVAL = GENSIO_RETRY_INTERVAL;

  // com 1 to 4 names the port in messages. Opens nothing yet: the device is opened
  // by the event loop once the station first touches the port. Messages go to
  // stderr unless `report` takes them.
  GensioPort(Clock& clock, GensioSetting setting, int com, Reporter report = {});
  ~GensioPort() override;
  GensioPort(const GensioPort&) = delete;
  GensioPort& operator=(const GensioPort&) = delete;

  std::uint8_t in8(std::uint8_t offset) override;
  void out8(std::uint8_t offset, std::uint8_t value) override;
  // Hands what the UART still holds to the device, waits (bounded) until it is out,
  // restores the device's RS-485 mode and closes it (gensio restores its termios).
  void finish() override;

  int fd() override;
  void on_readable() override;
  std::optional<Nanos> next_event() override;
  // The software UART's character in flight, as on the bus: the host's queue behind
  // it drains on its own, but the station must not skip past its own transmission.
  std::optional<Nanos> transmitting_until() override;
  std::optional<Nanos> next_arrival() override;
  std::optional<Nanos> last_arrival() override;
  // Arrivals cross a ring the station looks at in next_arrival(); the doorbell only
  // wakes a station that sleeps.
  bool may_have_news() override;
  void flush() override;

  // Starts the event loop and opens the device, as the first port access does.
  void start();
  bool is_open() const;
  // Characters the host has received that the UART has not taken in yet.
  std::size_t input_held() const;

 private:
  std::shared_ptr<GensioLoop> loop_;
  std::shared_ptr<GensioLink> link_;
  GensioWire wire_;
  Uart16550 uart_;
  bool started_ = false;
  bool finished_ = false;
};

// False in a build without libgensio: every gensio string is refused.
bool gensio_supported();
constexpr std::string_view NO_GENSIO =
    "this build has no real-port support (it was built without libgensio)";

// A port on the station's clock, and what that clock waits on (the same object).
struct PacedBackend {
  std::unique_ptr<PortBackend> port;
  WaitSource* source = nullptr;
};

// For the port map; the error says what is wrong with `setting`.
Result<PacedBackend> make_gensio_port(Clock& clock, std::string_view setting, int com);

}  // namespace rs485

#endif
