#include "host/port_space.h"

#include "platform/platform.h"

namespace rs485 {

namespace {
PortSpace* installed = nullptr;
}

void install_port_space(PortSpace* space) { installed = space; }

void PortSpace::attach(int com, PortBackend* backend) { com_.at(com - 1) = backend; }

void PortSpace::finish() {
  for (PortBackend* b : com_) {
    if (b != nullptr) b->finish();
  }
}

PortBackend* PortSpace::decode(std::uint16_t port, std::uint8_t& offset) const {
  for (std::size_t n = 0; n < COM_PORT_COUNT; n++) {
    if (port >= COM_BASES[n] && port < COM_BASES[n] + UART_REG_COUNT) {
      offset = static_cast<std::uint8_t>(port - COM_BASES[n]);
      return com_[n];
    }
  }
  return nullptr;
}

std::uint8_t PortSpace::in(std::uint16_t port) {
  std::uint8_t offset = 0;
  PortBackend* backend = decode(port, offset);
  std::uint8_t value = backend != nullptr ? backend->in8(offset) : FLOATING;
  for (PortObserver* o : observers_) o->on_access(true, port, value);
  return value;
}

void PortSpace::out(std::uint16_t port, std::uint8_t value) {
  for (PortObserver* o : observers_) o->before_write(port);
  std::uint8_t offset = 0;
  if (PortBackend* backend = decode(port, offset)) backend->out8(offset, value);
  for (PortObserver* o : observers_) o->on_access(false, port, value);
}

}  // namespace rs485

uint8_t port_in(uint16_t port) {
  return rs485::installed != nullptr ? rs485::installed->in(port) : rs485::PortSpace::FLOATING;
}

void port_out(uint16_t port, uint8_t value) {
  if (rs485::installed != nullptr) rs485::installed->out(port, value);
}
