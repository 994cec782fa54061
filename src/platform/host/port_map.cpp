#include "platform/host/port_map.h"

namespace rs485 {

std::optional<PortSetting> parse_port_setting(std::string_view value) {
  if (value == "none") return PortSetting{BackendKind::none};
  return std::nullopt;
}

}  // namespace rs485
