// The host's port map: RS485_COM1 ... RS485_COM4 name the back end behind each port.
#ifndef RS485_PORT_MAP_H
#define RS485_PORT_MAP_H

#include <optional>
#include <string>
#include <string_view>

#include "bus/bus_address.h"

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

// Nothing when the value is none of the forms; `error` then says what is wrong with
// a gensio string, when it is one.
std::optional<PortSetting> parse_port_setting(std::string_view value, std::string& error);

}  // namespace rs485

#endif
