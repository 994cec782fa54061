// The host's port map: RS485_COM1 ... RS485_COM4 name the back end behind each port.
#ifndef RS485_PORT_MAP_H
#define RS485_PORT_MAP_H

#include <string>
#include <string_view>

#include "wire/bus_address.h"
#include "common/result.h"

namespace rs485 {

enum class BackendKind { none, bus, gensio, io };

struct PortSetting {
  BackendKind kind = BackendKind::none;
  bus::BusAddress bus;  // for BackendKind::bus
  std::string gensio;   // for BackendKind::gensio: the gensio string as given
};

// The accepted forms, for messages.
constexpr std::string_view PORT_MAP_FORMS =
    "none, bus, bus:NAME or bus:NAME:echo (NAME of letters, digits, '.', '_' and '-'), io, "
    "or a gensio string (any value with a comma, e.g. serialdev,/dev/ttyUSB0 or "
    "tcp,HOST,PORT)";
// What an unset variable means.
constexpr std::string_view PORT_MAP_DEFAULT = "bus:default";

enum class PortSettingFault {
  unknown_form,     // none of the forms
  bad_gensio,       // a gensio string, malformed
  no_real_ports,    // a gensio string, in a build without gensio
};

struct PortSettingError {
  PortSettingFault fault;
  std::string message;  // what is wrong with the value, for the user
};

Result<PortSetting, PortSettingError> parse_port_setting(std::string_view value);

// The line that refuses `value` of `variable`, as the user is told it.
std::string port_setting_refusal(const PortSettingError& error, std::string_view variable,
                                 std::string_view value);

}  // namespace rs485

#endif
