// Reads a fuzzer's bytes as a sequence of fixed-width values; past the end, zeros.
#ifndef RS485_FUZZ_INPUT_H
#define RS485_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace rs485::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}
  bool empty() const { return at_ >= bytes_.size(); }
  template <class T>
  T take() {
    T value{};
    std::size_t n = std::min(sizeof value, bytes_.size() - at_);
    std::memcpy(&value, bytes_.data() + at_, n);
    at_ += n;
    return value;
  }
  // Up to `n` bytes as text.
  std::string_view text(std::size_t n) {
    n = std::min(n, bytes_.size() - at_);
    std::string_view s(reinterpret_cast<const char*>(bytes_.data() + at_), n);
    at_ += n;
    return s;
  }
  std::string_view rest() { return text(bytes_.size() - at_); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace rs485::fuzz

#endif
