// The values a Modbus RTU frame carries, by its function: a request's addresses,
// counts and written values, a reply's coils or registers.
#ifndef RS485_OBSERVE_MODBUS_VALUES_H
#define RS485_OBSERVE_MODBUS_VALUES_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rs485::bus {

enum class ModbusSide { request, reply };

struct ModbusField {
  std::string_view name;  // "start", "count", "address", "value", "read_start" ...
  std::uint16_t value = 0;
};

struct ModbusValues {
  std::vector<ModbusField> fields;  // in frame order
  std::string_view list_name;       // "coils", "inputs", "registers", or empty
  std::vector<std::uint16_t> list;  // bits as 0 and 1, or registers
  bool malformed = false;           // its length is not what its function says
};

// Decodes functions 1 to 6, 15, 16 and 23 (nothing for others and exceptions);
// `bits_asked` is the count its request asked of a reply to function 1 or 2
// (0 when not known: every bit of its bytes).
ModbusValues modbus_values(std::span<const std::uint8_t> frame, ModbusSide side, std::uint16_t bits_asked = 0);

// "start 13, count 2", "registers 3341 4660", "... malformed"; empty for none.
std::string modbus_values_text(const ModbusValues& values);

}  // namespace rs485::bus

#endif
