// The host side of the port space: what sits behind one UART's eight ports.
#ifndef RS485_PORT_BACKEND_H
#define RS485_PORT_BACKEND_H

#include <cstdint>

namespace rs485 {

class PortBackend {
 public:
  virtual ~PortBackend() = default;
  virtual std::uint8_t in8(std::uint8_t offset) = 0;
  virtual void out8(std::uint8_t offset, std::uint8_t value) = 0;
  // The program is ending. A real UART goes on shifting out what it holds, so a
  // back end hands whatever is still in flight to the line.
  virtual void finish() {}
};

}  // namespace rs485

#endif
