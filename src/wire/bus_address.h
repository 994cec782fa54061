// Which virtual bus a port is on, as the port map names it.
#ifndef RS485_WIRE_BUS_ADDRESS_H
#define RS485_WIRE_BUS_ADDRESS_H

#include <optional>
#include <string>
#include <string_view>

namespace rs485::bus {

// From "bus", "bus:NAME" or "bus:NAME:echo".
struct BusAddress {
  std::string name = "default";
  bool echo = false;  // the station hears its own characters, as a bus with the receiver always on
  bool operator==(const BusAddress&) const = default;
};

// NAME: letters, digits, '.', '_', '-'. Nothing if `value` is none of the forms.
std::optional<BusAddress> parse_bus_setting(std::string_view value);

}  // namespace rs485::bus

#endif
