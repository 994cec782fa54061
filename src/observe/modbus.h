// What a Modbus RTU frame says: its CRC, slave address, function and exception.
#ifndef RS485_OBSERVE_MODBUS_H
#define RS485_OBSERVE_MODBUS_H

#include <cstdint>
#include <span>
#include <string>

namespace rs485::bus {

// CRC-16/MODBUS: polynomial 0x8005 reflected (0xA001), starting at 0xFFFF. A frame
// carries it low byte first.
std::uint16_t modbus_crc(std::span<const std::uint8_t> bytes);
// The frame ends in the CRC of what goes before it.
bool modbus_crc_good(std::span<const std::uint8_t> frame);

// "slave 1 fn 3 read holding registers", "slave 1 fn 3 read holding registers
// exception 2 illegal data address"; "short frame" under 4 bytes.
std::string modbus_summary(std::span<const std::uint8_t> frame);

}  // namespace rs485::bus

#endif
