// A value, or why there is none: for calls whose failure is an ordinary outcome
// (a user's setting refused, a device that cannot be opened, a bus out of reach)
// rather than a bug.
#ifndef RS485_COMMON_RESULT_H
#define RS485_COMMON_RESULT_H

#include <string>
#include <utility>
#include <variant>

namespace rs485 {

// What a failing call returns; converts to any Result with the same error type.
template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure<E> fail(E error) {
  return Failure<E>{std::move(error)};
}
inline Failure<std::string> fail(const char* message) { return Failure<std::string>{message}; }

template <typename T, typename E = std::string>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // implicit on purpose
  Result(Failure<E> failure) : v_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Empty when ok().
  const E& error() const {
    static const E none{};
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, E> v_;
};

// For calls that return nothing but may fail.
struct Done {};

}  // namespace rs485

#endif
