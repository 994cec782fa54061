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

// A port's register offset is its low bits: every COM base is 8-aligned.
constexpr std::uint16_t REG_MASK = UART_REG_COUNT - 1;
constexpr bool bases_aligned() {
  for (std::uint16_t base : COM_BASES) {
    if ((base & REG_MASK) != 0) return false;
  }
  return true;
}
static_assert(bases_aligned());

// Which COM port (0 to 3) `port` belongs to, -1 for none: asked at every access.
constexpr int com_index(std::uint16_t port) {
  const auto base = static_cast<std::uint16_t>(port & ~REG_MASK);
  for (int n = 0; n < COM_PORT_COUNT; n++) {
    if (base == COM_BASES[n]) return n;
  }
  return -1;
}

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
  void observe(PortObserver* observer) {
    observers_.push_back(observer);
    only_ = observers_.size() == 1 ? observer : nullptr;
  }
  std::uint8_t in(std::uint16_t port);
  void out(std::uint16_t port, std::uint8_t value);
  // The program is ending: every back end hands what is in flight to its line.
  void finish();

 private:
  PortBackend* backend(std::uint16_t port) const {
    const int com = com_index(port);
    return com < 0 ? nullptr : com_[static_cast<std::size_t>(com)];
  }
  std::array<PortBackend*, COM_PORT_COUNT> com_{};
  std::vector<PortObserver*> observers_;
  PortObserver* only_ = nullptr;  // the one observer, when there is one: the usual case
};

// The port space behind port_in and port_out; nullptr leaves every port floating.
void install_port_space(PortSpace* space);

}  // namespace rs485

#endif
