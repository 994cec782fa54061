/*
 * Makes arbitrary bytes fit to stand in XML, and counts or cuts text by character. All three
 * public functions step through decode(), so they agree on where a character starts. A malformed
 * sequence is passed over one byte at a time, which means each loop moves on and ends on any
 * input.
 */
#include "observe/xml_text.h"

namespace rs485::bus {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
constexpr char32_t FIRST_PRINTABLE = 0x20;
constexpr char32_t DELETE = 0x7F;
constexpr char32_t LAST_C1 = 0x9F;
constexpr char32_t NONCHARACTER_FFFE = 0xFFFE;

// The defaults are the answer for a malformed sequence: skip one byte, not valid.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 1;
  bool valid = false;
};

bool continuation(std::string_view s, std::size_t at) {
  return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates,
// nothing past U+10FFFF.
Decoded decode(std::string_view s, std::size_t at) {
  auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0) return {};
  // Keeps the lead byte's payload bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; i++) {
    if (!continuation(s, at + i)) return {};
    code = code << 6 | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  }
  // Indexed by length. E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
  constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (code < SMALLEST[length] || surrogate || code > 0x10FFFF) return {};
  return {code, length, true};
}

// Tabs and line breaks fall below FIRST_PRINTABLE, so xml_text() replaces them too.
bool shown(char32_t c) {
  return c >= FIRST_PRINTABLE && (c < DELETE || c > LAST_C1) && c != NONCHARACTER_FFFE &&
         c != NONCHARACTER_FFFE + 1;
}

// The bytes of the character at `at`: a well-formed UTF-8 sequence, or one byte
// of a malformed one. At least 1 while at < s.size().
std::size_t char_length(std::string_view s, std::size_t at) { return decode(s, at).length; }

}  // namespace

// Returns a view into `s`, which must outlive it; all of `s` if it has fewer than `n` characters.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (; n > 0 && at < s.size(); n--) at += char_length(s, at);
  return s.substr(0, at);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < s.size(); n++) at += char_length(s, at);
  return n;
}

std::string xml_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    Decoded d = decode(s, at);
    // Each malformed byte gets its own replacement, matching char_count(), which counts it as one
    // character.
    if (!d.valid || !shown(d.code)) {
      out += REPLACEMENT;
    } else if (d.code == '&') {
      out += "&amp;";
    } else if (d.code == '<') {
      out += "&lt;";
    } else if (d.code == '>') {
      out += "&gt;";
    } else if (d.code == '"') {
      out += "&quot;";
    } else {
      out += s.substr(at, d.length);
    }
    at += d.length;
  }
  return out;
}

}  // namespace rs485::bus
