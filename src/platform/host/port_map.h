// The host's port map: RS485_COM1 ... RS485_COM4 name the back end behind each port.
#ifndef RS485_PORT_MAP_H
#define RS485_PORT_MAP_H

#include <optional>
#include <string>
#include <string_view>

namespace rs485 {

enum class BackendKind { none };

struct PortSetting {
  BackendKind kind = BackendKind::none;
};

// The accepted forms, for messages.
constexpr std::string_view PORT_MAP_FORMS = "none";
// What an unset variable means.
constexpr std::string_view PORT_MAP_DEFAULT = "none";

std::optional<PortSetting> parse_port_setting(std::string_view value);

}  // namespace rs485

#endif
