#pragma once
// Errors are values: an Error carries a message, an optional kind that callers test with is(), and the
// error it wraps. Result<T> holds either a value or an Error.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace hostdeck {

class Error {
 public:
  explicit Error(std::string message, std::string kind = {})
      : message_(std::move(message)), kind_(std::move(kind)) {}

  // Wraps `cause` the way "prefix: %w" does: the message becomes prefix + cause's message, and the cause
  // stays reachable through cause() and is().
  static Error wrap(std::string_view prefix, const Error& cause, std::string kind = {}) {
    Error e(std::string(prefix) + cause.message_, std::move(kind));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }
  // A new message that keeps `cause` reachable without repeating its text.
  static Error withCause(std::string message, const Error& cause, std::string kind = {}) {
    Error e(std::move(message), std::move(kind));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const std::string& kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given kind.
  bool is(std::string_view kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (!e->kind_.empty() && e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Throws std::bad_optional_access when there is no error, like value() of a failed Result.
  const Error& error() const { return e_.value(); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace hostdeck
