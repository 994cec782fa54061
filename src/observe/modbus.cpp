/*
 * Computes and checks the CRC that ends a Modbus RTU frame, and puts a frame's header into words.
 * modbus_crc does the arithmetic for both modbus_with_crc, which appends the result, and
 * modbus_crc_good, which compares it, so the byte order in those two must stay the same.
 * modbus_summary does not check the CRC; it reads the bytes at the front and looks their names up
 * in the two tables.
 */
#include "observe/modbus.h"

#include <array>
#include <string_view>
#include <utility>

namespace rs485::bus {

namespace {

constexpr std::uint16_t CRC_INIT = 0xFFFF;
constexpr std::uint16_t CRC_POLY_REFLECTED = 0xA001;
constexpr std::size_t CRC_BYTES = MODBUS_CRC_BYTES;
constexpr std::size_t MIN_FRAME = MODBUS_MIN_FRAME;
constexpr std::uint8_t BROADCAST = MODBUS_BROADCAST;
constexpr std::uint8_t EXCEPTION_BIT = MODBUS_EXCEPTION_BIT;

constexpr std::array<std::pair<std::uint8_t, std::string_view>, 19> FUNCTIONS{{
    {1, "read coils"},
    {2, "read discrete inputs"},
    {3, "read holding registers"},
    {4, "read input registers"},
    {5, "write single coil"},
    {6, "write single register"},
    {7, "read exception status"},
    {8, "diagnostics"},
    {11, "get comm event counter"},
    {12, "get comm event log"},
    {15, "write multiple coils"},
    {16, "write multiple registers"},
    {17, "report server id"},
    {20, "read file record"},
    {21, "write file record"},
    {22, "mask write register"},
    {23, "read/write multiple registers"},
    {24, "read fifo queue"},
    {43, "encapsulated interface transport"},
}};

constexpr std::array<std::pair<std::uint8_t, std::string_view>, 9> EXCEPTIONS{{
    {1, "illegal function"},
    {2, "illegal data address"},
    {3, "illegal data value"},
    {4, "slave device failure"},
    {5, "acknowledge"},
    {6, "slave device busy"},
    {8, "memory parity error"},
    {10, "gateway path unavailable"},
    {11, "gateway target failed to respond"},
}};

// Linear search by code, with an empty view when there is no entry; the summary tests for that and
// prints the number alone. The views point at string literals, so they stay valid for the whole
// run.
template <std::size_t N>
std::string_view name_of(const std::array<std::pair<std::uint8_t, std::string_view>, N>& table, std::uint8_t code) {
  for (const auto& [c, name] : table) {
    if (c == code) return name;
  }
  return "";
}

}  // namespace

std::string_view modbus_function_name(std::uint8_t function) { return name_of(FUNCTIONS, function); }
std::string_view modbus_exception_name(std::uint8_t code) { return name_of(EXCEPTIONS, code); }

std::uint16_t modbus_crc(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = CRC_INIT;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    // The lowest bit goes first, so the register shifts right, and the polynomial is XORed in
    // whenever a 1 falls out.
    for (int i = 0; i < 8; i++) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ CRC_POLY_REFLECTED) : crc >> 1;
  }
  return crc;
}

bool modbus_crc_good(std::span<const std::uint8_t> frame) {
  if (frame.size() < MIN_FRAME) return false;
  std::size_t n = frame.size() - CRC_BYTES;
  std::uint16_t crc = modbus_crc(frame.first(n));
  // Low byte first: for 01 03 00 00 00 01 the CRC is 0x0A84, so the frame must end in 84 0A.
  return frame[n] == (crc & 0xFF) && frame[n + 1] == (crc >> 8);
}

std::vector<std::uint8_t> modbus_with_crc(std::vector<std::uint8_t> body) {
  std::uint16_t crc = modbus_crc(body);
  body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  body.push_back(static_cast<std::uint8_t>(crc >> 8));
  return body;
}

std::string modbus_summary(std::span<const std::uint8_t> frame) {
  if (frame.size() < MIN_FRAME) return "short frame";
  std::uint8_t address = frame[0];
  // With the exception bit cleared, 0x83 reads as function 3, so an exception is named by the
  // function it answers.
  std::uint8_t fn = frame[1] & ~EXCEPTION_BIT;
  std::string s = "slave ";
  s += std::to_string(address);
  if (address == BROADCAST) s += " (broadcast)";
  s.append(" fn ").append(std::to_string(fn));
  if (auto name = modbus_function_name(fn); !name.empty()) s.append(" ").append(name);
  if ((frame[1] & EXCEPTION_BIT) != 0) {
    // An exception reply is address, function | 0x80, code, CRC.
    std::uint8_t code = frame[2];
    s.append(" exception ").append(std::to_string(code));
    if (auto name = modbus_exception_name(code); !name.empty()) s.append(" ").append(name);
  }
  return s;
}

}  // namespace rs485::bus
