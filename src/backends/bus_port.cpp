/*
 * Joins a software UART to the bus wire and tells the user on stderr when the wire's connection is
 * lost or regained.
 */
#include "backends/bus_port.h"
#include "common/program_name.h"

#include <algorithm>
#include <cstdio>

namespace rs485 {

BusPort::BusPort(Clock& clock, bus::BusAddress address, int com, std::int32_t station)
    : com_(com), wire_(std::move(address), com, bus::BusWire::Options{.start_hub = true, .read_in_receive = false, .gather = true, .address = station}), uart_(clock, wire_) {
  // on_bus_ starts out true, so a first connection that works prints nothing and one that fails is
  // reported at once.
  report_changes();
}

void BusPort::report_changes() {
  if (wire_.connected() == on_bus_) return;
  on_bus_ = wire_.connected();
  if (on_bus_) {
    std::fprintf(stderr, "%s: COM%d: back on bus '%s'\n", program_name(), com_, wire_.address().name.c_str());
  } else {
    std::fprintf(stderr, "%s: COM%d: %s; the line is silent until the bus is back\n", program_name(), com_,
                 wire_.problem().c_str());
  }
}

std::optional<Nanos> BusPort::next_event() {
  return earliest(wire_.next_due(), uart_.next_tx_event());
}

}  // namespace rs485
