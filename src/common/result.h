// A value or the reason there is none, for calls whose failure the user reads.
#ifndef RS485_COMMON_RESULT_H
#define RS485_COMMON_RESULT_H

#include <string>
#include <utility>
#include <variant>

namespace rs485 {

// The reason a call failed, as the user will read it.
struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.message)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Empty when ok().
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, std::string> v_;
};

// For calls that return nothing but may fail.
struct Done {};

}  // namespace rs485

#endif
