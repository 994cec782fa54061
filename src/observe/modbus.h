// What a Modbus RTU frame says: its CRC, slave address, function and exception.
#ifndef RS485_OBSERVE_MODBUS_H
#define RS485_OBSERVE_MODBUS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rs485::bus {

// CRC-16/MODBUS: polynomial 0x8005 reflected (0xA001), starting at 0xFFFF. A frame
// carries it low byte first.
std::uint16_t modbus_crc(std::span<const std::uint8_t> bytes);
// The frame ends in the CRC of what goes before it.
bool modbus_crc_good(std::span<const std::uint8_t> frame);
// `body` with its CRC after it: the frame a master or slave sends.
std::vector<std::uint8_t> modbus_with_crc(std::vector<std::uint8_t> body);

// Address, function and the CRC: nothing shorter is a frame.
constexpr std::size_t MODBUS_MIN_FRAME = 4;
constexpr std::size_t MODBUS_CRC_BYTES = 2;
constexpr std::uint8_t MODBUS_BROADCAST = 0;
// Set in a reply's function code when the slave answers with an exception.
constexpr std::uint8_t MODBUS_EXCEPTION_BIT = 0x80;

// "read holding registers", "illegal data address"; empty for a code not known.
std::string_view modbus_function_name(std::uint8_t function);
std::string_view modbus_exception_name(std::uint8_t code);

// "slave 1 fn 3 read holding registers", "slave 1 fn 3 read holding registers
// exception 2 illegal data address"; "short frame" under 4 bytes.
std::string modbus_summary(std::span<const std::uint8_t> frame);

}  // namespace rs485::bus

#endif
