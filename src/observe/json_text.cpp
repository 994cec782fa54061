/*
 * Quotes arbitrary bytes as a JSON string in one pass from left to right: each step handles one
 * whole UTF-8 sequence or one byte, and bytes that form no valid sequence are escaped singly.
 */
#include "observe/json_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace rs485::bus {

namespace {

constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char ASCII_END = 0x80;

// The length of the well-formed UTF-8 sequence at `s[i]` (lead byte at 0x80 or
// above), or 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char lead = b(0);
  // Leads 0xC0 and 0xC1 are left out: they could only encode values below 0x80 in two bytes, which
  // is overlong.
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < ASCII_END ? 1 : utf8_length(s, i);
    if (c == '"' || c == '\\') {
      out.append(1, '\\').append(1, static_cast<char>(c));
    } else if (c < FIRST_PRINTABLE || c == 0x7F || n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += std::max<std::size_t>(n, 1);
  }
  return out + "\"";
}

}  // namespace rs485::bus
