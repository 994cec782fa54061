// The host's 16-bit I/O port space: COM1 to COM4 at the PC's standard bases, each
// with whatever back end the port map put there. Other addresses float.
#ifndef RS485_PORT_SPACE_H
#define RS485_PORT_SPACE_H

#include <array>
#include <cstdint>
#include <vector>

#include "common/uart_regs.h"
#include "model/port_backend.h"

namespace rs485 {

// Sees every port access, after it happened (the trace, a clock, pacing).
class PortObserver {
 public:
  virtual ~PortObserver() = default;
  virtual void on_access(bool is_read, std::uint16_t port, std::uint8_t value) = 0;
  // Just before a write reaches its back end.
  virtual void before_write(std::uint16_t port) { (void)port; }
};

class PortSpace {
 public:
  static constexpr std::uint8_t FLOATING = ISA_FLOATING;

  void attach(int com, PortBackend* backend);  // com 1 to 4; nullptr: no UART there
  void observe(PortObserver* observer) { observers_.push_back(observer); }
  std::uint8_t in(std::uint16_t port);
  void out(std::uint16_t port, std::uint8_t value);
  // The program is ending: every back end hands what is in flight to its line.
  void finish();

 private:
  PortBackend* decode(std::uint16_t port, std::uint8_t& offset) const;
  std::array<PortBackend*, 4> com_{};
  std::vector<PortObserver*> observers_;
};

// The port space behind port_in and port_out; nullptr leaves every port floating.
void install_port_space(PortSpace* space);

}  // namespace rs485

#endif
