// `bus`: a software 16550 on the virtual RS-485 bus.
#ifndef RS485_BUS_PORT_H
#define RS485_BUS_PORT_H

#include "wire/bus_wire.h"
#include "model/wait_source.h"
#include "model/uart16550.h"

namespace rs485 {

class BusPort final : public PortBackend, public WaitSource {
 public:
  // `station`: the address the station program answers to, when known.
  BusPort(Clock& clock, bus::BusAddress address, int com, std::int32_t station = bus::NO_ADDRESS);

  std::uint8_t in8(std::uint8_t offset) override { return uart_.read(offset); }
  void out8(std::uint8_t offset, std::uint8_t value) override { uart_.write(offset, value); }
  void finish() override {
    uart_.finish();
    wire_.flush();
  }

  int fd() override {
    report_changes();
    return wire_.fd();
  }
  void on_readable() override { wire_.pump(); }
  std::optional<Nanos> next_event() override;
  std::optional<Nanos> next_arrival() override { return wire_.next_due(); }
  Nanos arrival_at() override { return wire_.due_at(); }
  std::optional<Nanos> last_arrival() override { return wire_.last_due(); }
  void flush() override { wire_.flush(); }
  std::optional<Nanos> next_wakeup() override { return wire_.reconnect_due(); }
  std::optional<Nanos> transmitting_until() override { return uart_.next_tx_event(); }

 private:
  // Tells the user, once each time, when the port leaves the bus and comes back.
  void report_changes();

  int com_;
  bool on_bus_ = true;
  bus::BusWire wire_;
  Uart16550 uart_;
};

}  // namespace rs485

#endif
