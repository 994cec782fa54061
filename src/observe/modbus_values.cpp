/*
 * Decodes the payload between a frame's function code and its CRC into named words and one list of
 * bits or registers. modbus_values picks the layout by function and side, and a Decoder collects
 * the result. A length that does not fit sets malformed but does not discard what was read before
 * it. The CRC is not checked here, so a caller that depends on it checks it first, as
 * ModbusExchange::take does.
 */
#include "observe/modbus_values.h"

#include <initializer_list>
#include <optional>

#include "observe/modbus.h"

namespace rs485::bus {

namespace {

constexpr std::uint8_t READ_COILS = 1, READ_INPUTS = 2, READ_HOLDING = 3, READ_INPUT_REGISTERS = 4;
constexpr std::uint8_t WRITE_COIL = 5, WRITE_REGISTER = 6, WRITE_COILS = 15, WRITE_REGISTERS = 16;
constexpr std::uint8_t READ_WRITE_REGISTERS = 23;
// After address and function.
constexpr std::size_t PAYLOAD_AT = 2;
constexpr std::size_t WORD = 2;
constexpr unsigned BITS_PER_BYTE = 8;

// Reads one payload and builds up its values; take moves them out, so it comes last. The payload
// is only viewed, so the frame must outlive the decoder.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> payload) : p_(payload) {}

  // Big-endian words, one per name, from the start; all of the payload when `whole`.
  bool words(std::initializer_list<std::string_view> names, bool whole) {
    // Without whole, more bytes may follow, as the byte count and data do in a write request.
    if (p_.size() < WORD * names.size() || (whole && p_.size() != WORD * names.size())) return bad();
    std::size_t at = 0;
    for (std::string_view n : names) {
      v_.fields.push_back({n, static_cast<std::uint16_t>(p_[at] << 8 | p_[at + 1])});
      at += WORD;
    }
    return true;
  }
  // The bytes after the byte count at `at`, which must be the rest of the payload.
  std::optional<std::span<const std::uint8_t>> counted(std::size_t at) {
    // For a register reply with payload 04 00 01 00 02 and at 0, the size must be 0 + 1 + 4 = 5.
    if (p_.size() <= at || p_.size() != at + 1 + p_[at]) {
      bad();
      return std::nullopt;
    }
    return p_.subspan(at + 1);
  }
  void registers(std::span<const std::uint8_t> b) {
    // An odd length is marked, and the whole pairs before the last byte are still listed.
    if (b.size() % WORD != 0) bad();
    v_.list_name = "registers";
    for (std::size_t i = 0; i + 1 < b.size(); i += WORD) v_.list.push_back(static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]));
  }
  // The first `count` bits, least significant first (every bit when 0).
  void bits(std::string_view name, std::span<const std::uint8_t> b, std::size_t count) {
    std::size_t have = b.size() * BITS_PER_BYTE;
    if (count == 0) count = have;
    // A count the bytes do not hold, or bytes left over past it.
    if (count > have || (count + BITS_PER_BYTE - 1) / BITS_PER_BYTE != b.size()) bad();
    v_.list_name = name;
    // Ten bits need (10 + 7) / 8 = 2 bytes: CD 01 gives 1 0 1 1 0 0 1 1 1 0, and the six bits left
    // over are not listed.
    for (std::size_t i = 0; i < count && i < have; i++) v_.list.push_back((b[i / BITS_PER_BYTE] >> (i % BITS_PER_BYTE)) & 1);
  }
  std::uint16_t field(std::size_t i) const { return i < v_.fields.size() ? v_.fields[i].value : 0; }
  ModbusValues take() { return std::move(v_); }

 private:
  bool bad() {
    v_.malformed = true;
    return false;
  }
  std::span<const std::uint8_t> p_;
  ModbusValues v_;
};

}  // namespace

ModbusValues modbus_values(std::span<const std::uint8_t> frame, ModbusSide side, std::uint16_t bits_asked) {
  // An exception reply comes back empty but not malformed, which lets ModbusExchange accept it as
  // the answer.
  if (frame.size() < MODBUS_MIN_FRAME || (frame[1] & MODBUS_EXCEPTION_BIT) != 0) return {};
  Decoder d(frame.subspan(PAYLOAD_AT, frame.size() - PAYLOAD_AT - MODBUS_CRC_BYTES));
  bool request = side == ModbusSide::request;
  switch (std::uint8_t fn = frame[1]) {
    case READ_COILS:
    case READ_INPUTS:
      if (request) {
        d.words({"start", "count"}, true);
      } else if (auto b = d.counted(0)) {
        d.bits(fn == READ_COILS ? "coils" : "inputs", *b, bits_asked);
      }
      break;
    case READ_HOLDING:
    case READ_INPUT_REGISTERS:
      if (request) {
        d.words({"start", "count"}, true);
      } else if (auto b = d.counted(0)) {
        d.registers(*b);
      }
      break;
    case WRITE_COIL:
    case WRITE_REGISTER:
      d.words({"address", "value"}, true);
      break;
    case WRITE_COILS:
    case WRITE_REGISTERS:
      if (!request) {
        d.words({"start", "count"}, true);
      } else if (d.words({"start", "count"}, false)) {
        // The byte count follows the two words, at offset 4 of the payload.
        auto b = d.counted(2 * WORD);
        if (b && fn == WRITE_COILS) d.bits("coils", *b, d.field(1));
        if (b && fn == WRITE_REGISTERS) d.registers(*b);
      }
      break;
    case READ_WRITE_REGISTERS:
      if (!request) {
        if (auto b = d.counted(0)) d.registers(*b);
      } else if (d.words({"read_start", "read_count", "write_start", "write_count"}, false)) {
        if (auto b = d.counted(4 * WORD)) d.registers(*b);
      }
      break;
    default:
      break;
  }
  return d.take();
}

std::string modbus_values_text(const ModbusValues& values) {
  std::string s;
  // A comma goes in only once something is there, so the parts before it may be absent.
  auto sep = [&] {
    if (!s.empty()) s += ", ";
  };
  for (const ModbusField& f : values.fields) {
    sep();
    s.append(f.name).append(" ").append(std::to_string(f.value));
  }
  if (!values.list_name.empty()) {
    sep();
    s += values.list_name;
    for (std::uint16_t v : values.list) s.append(" ").append(std::to_string(v));
  }
  if (values.malformed) {
    sep();
    s += "malformed";
  }
  return s;
}

}  // namespace rs485::bus
