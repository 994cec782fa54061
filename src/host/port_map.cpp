/*
 * Turns the text of a port setting into a PortSetting, or into a fault with a message for the
 * user. The exact words are tried first, then the gensio form, then the bus form, and the first
 * that matches decides. The parser never learns which variable held the value, so
 * port_setting_refusal() puts that name in front of the message.
 */
#include "host/port_map.h"

#include "backends/gensio_port.h"
#include "backends/gensio_setting.h"

namespace rs485 {

namespace {

Failure<PortSettingError> refuse(PortSettingFault fault, std::string message) {
  return fail(PortSettingError{fault, std::move(message)});
}

PortSetting of_kind(BackendKind kind) {
  PortSetting s;
  s.kind = kind;
  return s;
}

}  // namespace

Result<PortSetting, PortSettingError> parse_port_setting(std::string_view value) {
  if (value == "none") return of_kind(BackendKind::none);
  if (value == "io") return of_kind(BackendKind::io);
  if (is_gensio_setting(value)) {
    // Asked before the syntax is checked: without gensio support even a malformed string gives
    // no_real_ports.
    if (!gensio_supported()) return refuse(PortSettingFault::no_real_ports, std::string(NO_GENSIO));
    // The parse only checks the string; its result is dropped and the text is kept as given.
    if (auto parsed = parse_gensio_setting(value); !parsed) {
      return refuse(PortSettingFault::bad_gensio, parsed.error());
    }
    PortSetting s = of_kind(BackendKind::gensio);
    s.gensio = std::string(value);
    return s;
  }
  if (auto address = bus::parse_bus_setting(value)) {
    PortSetting s = of_kind(BackendKind::bus);
    s.bus = std::move(*address);
    return s;
  }
  return refuse(PortSettingFault::unknown_form,
                "names no port back end; accepted forms: " + std::string(PORT_MAP_FORMS));
}

std::string port_setting_refusal(const PortSettingError& error, std::string_view variable,
                                 std::string_view value) {
  // "VAR='value' names no port back end", but "VAR='value': what is wrong with it".
  std::string_view joint = error.fault == PortSettingFault::unknown_form ? " " : ": ";
  return std::string(variable) + "='" + std::string(value) + "'" + std::string(joint) +
         error.message;
}

}  // namespace rs485
