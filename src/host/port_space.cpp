/*
 * Routes each port access to the back end at that address and tells the observers. A read is
 * reported once its value is known; a write is announced before the back end gets it and reported
 * after. port_in() and port_out() go through the installed space.
 */
#include "host/port_space.h"

#include "platform/platform.h"

namespace rs485 {

namespace {
PortSpace* installed = nullptr;
}

void install_port_space(PortSpace* space) { installed = space; }

// at() throws for a com outside 1 to 4.
void PortSpace::attach(int com, PortBackend* backend) { com_.at(com - 1) = backend; }

void PortSpace::finish() {
  for (PortBackend* b : com_) {
    if (b != nullptr) b->finish();
  }
}

std::uint8_t PortSpace::in(std::uint16_t port) {
  PortBackend* b = backend(port);
  const std::uint8_t value = b != nullptr ? b->in8(static_cast<std::uint8_t>(port & REG_MASK)) : FLOATING;
  // Null for no observers as well as for several; the loop serves both.
  if (only_ != nullptr) {
    only_->on_access(true, port, value);
  } else {
    for (PortObserver* o : observers_) o->on_access(true, port, value);
  }
  return value;
}

void PortSpace::out(std::uint16_t port, std::uint8_t value) {
  for (PortObserver* o : observers_) o->before_write(port);
  if (PortBackend* b = backend(port)) b->out8(static_cast<std::uint8_t>(port & REG_MASK), value);
  for (PortObserver* o : observers_) o->on_access(false, port, value);
}

}  // namespace rs485

uint8_t port_in(uint16_t port) {
  return rs485::installed != nullptr ? rs485::installed->in(port) : rs485::PortSpace::FLOATING;
}

void port_out(uint16_t port, uint8_t value) {
  if (rs485::installed != nullptr) rs485::installed->out(port, value);
}
