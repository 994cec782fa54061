/*
 * Builds a quoted JSON string from text that may not be valid UTF-8, taking one piece from
 * first_chars at a time.
 */
#include "tools/json_text.h"

#include <cstdio>

#include "observe/xml_text.h"

namespace rs485::tools {

namespace {

constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string json_string(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    std::string_view c = bus::first_chars(s, 1);
    s.remove_prefix(c.size());
    auto lead = static_cast<unsigned char>(c[0]);
    // In UTF-8 a character beyond ASCII takes at least two bytes, so a high byte on its own is
    // malformed.
    if (c.size() == 1 && lead >= 0x80) {
      out += REPLACEMENT;  // a byte of no whole character
    } else if (lead == '"' || lead == '\\') {
      out.append("\\").append(c);
    } else if (lead < FIRST_PRINTABLE) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", lead);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace rs485::tools
