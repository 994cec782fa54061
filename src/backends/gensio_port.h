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
#ifndef RS485_GENSIO_PORT_H
#define RS485_GENSIO_PORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/wait_source.h"
#include "model/uart16550.h"

namespace rs485 {

// The kernel's RS-485 mode of a serial device, written as gensio's `rs485=` serial
// option: `rs485=off` or `rs485=BEFORE:AFTER[:FLAG...]` (delays in ms; flags
// rts_on_send, rts_after_send, rx_during_tx, terminate_bus).
struct Rs485Mode {
  bool enabled = false;
  bool rts_on_send = false;
  bool rts_after_send = false;
  bool rx_during_tx = false;
  bool terminate_bus = false;
  std::uint32_t delay_before_ms = 0;
  std::uint32_t delay_after_ms = 0;
  bool operator==(const Rs485Mode&) const = default;
};

// A port-map value for gensio, as understood.
struct GensioSetting {
  std::string text;    // as the user wrote it, for messages
  std::string gensio;  // as handed to gensio
  bool serial_device = false;
  std::optional<Rs485Mode> rs485;  // serialdev only; applied by us, not by gensio
};

// Port-map values with a comma are gensio strings.
bool is_gensio_setting(std::string_view value);

// Rewrites on the way to gensio: `tcp` gets `nodelay` (gensio's own switch for it
// does nothing, and with Nagle each one-byte write waits for the peer's ACK); a bare
// `serialdev,PATH` gets `9600n81`, because gensio takes the UUCP lock only when
// settings follow the path; `rs485=` is taken out and applied here, so the previous
// mode can be saved first and restored at the end. Nothing when malformed.
std::optional<GensioSetting> parse_gensio_setting(std::string_view value, std::string& error);

class GensioLink;
class GensioLoop;

// The wire behind the software UART: the station's side of the rings.
class GensioWire final : public Wire {
 public:
  explicit GensioWire(std::shared_ptr<GensioLink> link);
  void transmit(std::uint8_t byte, const Frame& frame, Nanos start) override;
  std::optional<RxChar> receive(Nanos now, const Frame& frame) override;
  std::optional<Nanos> next_due() override;
  void fifos_cleared(bool receiver, bool transmitter) override;
  bool holding() override;

 private:
  void note_frame(const Frame& frame);
  std::optional<Nanos> head_due();

  std::shared_ptr<GensioLink> link_;
  std::uint32_t frame_key_;
  Nanos char_time_;
  // When the UART took the last character. What the host holds is fed to the UART
  // one character time after the one before it was taken, so a station that was
  // descheduled (its clock jumps) does not find a backlog due all at once and
  // overrun its FIFO: the host's queue stands for the device's own buffer.
  Nanos last_taken_ = 0;
};

class GensioPort final : public PortBackend, public WaitSource {
 public:
  // Receives each message as one line without its newline, on the event loop thread.
  using Reporter = std::function<void(const std::string&)>;
  static constexpr Nanos RETRY_INTERVAL = 500'000'000;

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

// For the port map: nothing (and `error` says why) when `setting` is malformed.
std::unique_ptr<GensioPort> make_gensio_port(Clock& clock, std::string_view setting, int com,
                                             std::string& error);

}  // namespace rs485

#endif
