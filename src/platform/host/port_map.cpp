/*
 * Turns a port's setting text into a back-end choice, or nullopt when no form matches.
 */
#include "platform/host/port_map.h"

namespace rs485 {

std::optional<PortSetting> parse_port_setting(std::string_view value) {
  // Exact, case-sensitive match, tried before the bus parser sees the text.
  if (value == "none") return PortSetting{BackendKind::none, {}};
  if (auto address = bus::parse_bus_setting(value)) return PortSetting{BackendKind::bus, *address};
  return std::nullopt;
}

}  // namespace rs485
