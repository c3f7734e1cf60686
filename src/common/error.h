#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vk {

// A failure described by its message; errors are values and never thrown.
struct Error {
  std::string text;
};

// An operation's outcome without a value: absent means success.
using Status = std::optional<Error>;

// A value or the error that prevented it; the caller checks ok() before value().
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vk
