// A well-formedness check of XML, of its own (not the writer's helpers): one root
// element, tags nested and closed, attributes quoted, no stray < or &, and every
// character one XML 1.0 allows, in well-formed UTF-8. Enough for the SVG the
// timeline writes, which has no declarations, comments or CDATA.
#ifndef RS485_FUZZ_XML_CHECK_H
#define RS485_FUZZ_XML_CHECK_H

#include <cstddef>
#include <string_view>
#include <vector>

namespace rs485::fuzz {

// The code point at `at`, advancing it; -1 for malformed UTF-8 (overlong, a
// surrogate, past U+10FFFF, cut short).
inline long next_char(std::string_view s, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(at);
  std::size_t n = b < 0x80             ? 1
                  : (b & 0xE0) == 0xC0 ? 2
                  : (b & 0xF0) == 0xE0 ? 3
                  : (b & 0xF8) == 0xF0 ? 4
                                       : 0;
  if (n == 0 || at + n > s.size()) return -1;
  long c = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; i++) {
    if ((byte(at + i) & 0xC0) != 0x80) return -1;
    c = c << 6 | (byte(at + i) & 0x3F);
  }
  static constexpr long LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < LEAST[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return -1;
  at += n;
  return c;
}

inline bool xml_char(long c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

inline bool well_formed(std::string_view doc) {
  for (std::size_t at = 0; at < doc.size();) {
    if (!xml_char(next_char(doc, at))) return false;
  }
  std::size_t at = 0;
  auto is = [&](char c) { return at < doc.size() && doc[at] == c; };
  auto space = [&] {
    while (is(' ') || is('\n') || is('\t') || is('\r')) at++;
  };
  auto name = [&]() -> std::string_view {
    std::size_t from = at;
    auto part = [&](char c, bool first) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
             (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
    };
    while (at < doc.size() && part(doc[at], at == from)) at++;
    return doc.substr(from, at - from);
  };
  // Up to `end`: no '<', and each '&' an entity.
  auto chars = [&](char end) {
    while (at < doc.size() && doc[at] != end) {
      if (doc[at] == '<') return false;
      if (doc[at] == '&') {
        std::size_t semi = doc.find(';', at);
        if (semi == std::string_view::npos) return false;
        std::string_view ref = doc.substr(at + 1, semi - at - 1);
        bool known = ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos";
        if (!known && !(ref.size() > 1 && ref[0] == '#' &&
                        ref.find_first_not_of("0123456789", 1) == std::string_view::npos)) {
          return false;
        }
        at = semi;
      }
      at++;
    }
    return true;
  };
  std::vector<std::string_view> open;
  bool rooted = false;
  space();
  while (at < doc.size()) {
    if (!is('<')) {
      if (open.empty() || !chars('<')) return false;
      continue;
    }
    at++;
    if (is('/')) {
      at++;
      if (open.empty() || name() != open.back()) return false;
      open.pop_back();
      space();
      if (!is('>')) return false;
      at++;
    } else {
      if (rooted && open.empty()) return false;  // a second root
      std::string_view tag = name();
      if (tag.empty()) return false;
      rooted = true;
      for (;;) {
        std::size_t before = at;
        space();
        if (is('/') || is('>')) break;
        if (at == before || name().empty() || !is('=')) return false;
        at++;
        if (!is('"')) return false;
        at++;
        if (!chars('"') || !is('"')) return false;
        at++;
      }
      if (is('/')) {
        at++;
        if (!is('>')) return false;
      } else {
        open.push_back(tag);
      }
      at++;
    }
    if (open.empty()) space();
  }
  return rooted && open.empty();
}

}  // namespace rs485::fuzz

#endif
