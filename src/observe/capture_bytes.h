// The integers of capture files: written little-endian (readers take either
// order) or big-endian where a header's definition says so, read in the order
// the file's magic number tells.
#ifndef RS485_OBSERVE_CAPTURE_BYTES_H
#define RS485_OBSERVE_CAPTURE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rs485::bus {

inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// `bytes` bytes at `at`, which the caller has checked are there.
inline std::uint32_t get_int(std::span<const std::uint8_t> b, std::size_t at, int bytes, bool swapped) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; i++) {
    int shift = swapped ? 8 * (bytes - 1 - i) : 8 * i;
    v |= std::uint32_t{b[at + static_cast<std::size_t>(i)]} << shift;
  }
  return v;
}

inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at, bool swapped) {
  return get_int(b, at, 4, swapped);
}

}  // namespace rs485::bus

#endif
