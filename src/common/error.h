// Errors as values: a text, and when one error wraps another, the inner error
// kept inspectable. Result<T> carries either a value or an Error.
//
// Result is our own small type rather than std::expected: the only libFuzzer
// toolchain on the target platform (clang 14) cannot compile libstdc++'s
// <expected>, and the parser must build under both compilers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace corvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}

  // Formats the text with fmt ("bad value {}").
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // The text is `format` with "%w" replaced by the inner error's text; the
  // inner error stays reachable through Cause().
  static Error Wrap(std::string_view format, Error inner);

  const std::string& Text() const { return text_; }
  // A numeric tag callers can test for with Is(); 0 means none.
  int Code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries `code`.
  bool Is(int code) const;

 private:
  std::string text_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error, for operations without a value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::make_unique<Error>(std::move(e))) {}
  Result(const Result& o) : err_(o.err_ ? std::make_unique<Error>(*o.err_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    err_ = o.err_ ? std::make_unique<Error>(*o.err_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool has_value() const { return !err_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *err_; }

 private:
  std::unique_ptr<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// Drops a status on purpose. `why` says, at the call, why nothing better can
// be done with a failure there (the caller gives the connection up anyway, or
// has a worse error to report); it is not kept.
template <typename T>
inline void IgnoreFailure(const Result<T>& /*result*/, const char* /*why*/) {}

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
