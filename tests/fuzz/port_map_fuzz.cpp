// The port map's parser over any value a user could set RS485_COMn to.
#include <string>

#include "host/port_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string error;
  (void)rs485::parse_port_setting(value, error);
  return 0;
}
