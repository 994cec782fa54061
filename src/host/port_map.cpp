#include "host/port_map.h"

#include "backends/gensio_port.h"

namespace rs485 {

std::optional<PortSetting> parse_port_setting(std::string_view value, std::string& error) {
  if (value == "none") return PortSetting{BackendKind::none, {}, {}};
  if (value == "io") return PortSetting{BackendKind::io, {}, {}};
  if (is_gensio_setting(value)) {
    if (!parse_gensio_setting(value, error)) return std::nullopt;
    return PortSetting{BackendKind::gensio, {}, std::string(value)};
  }
  if (auto address = bus::parse_bus_setting(value)) {
    return PortSetting{BackendKind::bus, *address, {}};
  }
  return std::nullopt;
}

}  // namespace rs485
