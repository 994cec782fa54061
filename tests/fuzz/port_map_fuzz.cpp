// The port map's parser over any value a user could set RS485_COMn to, and the
// refusal the user would be shown.
#include <string>

#include "host/port_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto setting = rs485::parse_port_setting(value);
  if (!setting) (void)rs485::port_setting_refusal(setting.error(), "RS485_COM1", value);
  return 0;
}
