// Joins pieces of text into one string in a single allocation. A chain of
// `"a" + s + "b"` inlined at -O3 makes GCC 12 warn (-Wrestrict) about its own code.
#ifndef RS485_WIRE_CONCAT_H
#define RS485_WIRE_CONCAT_H

#include <initializer_list>
#include <string>
#include <string_view>

namespace rs485 {

inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string s;
  s.reserve(size);
  for (std::string_view p : parts) s.append(p);
  return s;
}

}  // namespace rs485

#endif
