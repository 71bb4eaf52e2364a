// Error and Result<T>: the one way failures travel across module boundaries.
//
//   Result<Config> load(const Path& p) {
//     TAVRIN_ASSIGN_OR_RETURN(auto text, read_file(p), "read config");
//     ...
//   }
// An error renders as its context chain, outermost first: "read config: open /x: No such file".
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string code = {})
      : message_(std::move(message)), code_(std::move(code)) {}

  // The innermost cause, without context.
  const std::string& message() const noexcept { return message_; }
  // A machine-readable code such as "local_router_unavailable"; empty when none was given.
  const std::string& code() const noexcept { return code_; }
  // Context entries, innermost first.
  const std::vector<std::string>& context() const noexcept { return context_; }

  // "outer: inner: cause".
  std::string what() const;

  Error& add_context(std::string context) & {
    context_.push_back(std::move(context));
    return *this;
  }
  Error&& add_context(std::string context) && {
    context_.push_back(std::move(context));
    return std::move(*this);
  }
  Error& set_code(std::string code) & {
    code_ = std::move(code);
    return *this;
  }
  Error&& set_code(std::string code) && {
    code_ = std::move(code);
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::string code_;
  std::vector<std::string> context_;
};

// A std::expected that the compiler will not let a caller drop: a discarded Result is a warning, so a
// failure is either handled or ignored on purpose with ignore_error and the reason it may be.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // From the plain expected that the monadic operations (transform, and_then) give back. A template, so
  // that a braced list still initialises the value and never this.
  template <class E>
    requires std::same_as<std::remove_cvref_t<E>, Base>
  Result(E&& base) : Base(std::forward<E>(base)) {}
};

// Two results compare as the expected they are; without this, the standard's comparison with a plain
// value would take the other Result for a value and recurse. Both deduced, so nothing converts to one.
template <class T, class U>
bool operator==(const Result<T>& a, const Result<U>& b) {
  return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<U, Error>&>(b);
}
template <class T, class E>
bool operator==(const Result<T>& a, const std::unexpected<E>& b) {
  return static_cast<const std::expected<T, Error>&>(a) == b;
}
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, std::string code = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(code)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Adds context to a failed result; a success passes through unchanged.
template <class T>
Result<T> with_context(Result<T> result, std::string context) {
  if (!result) result.error().add_context(std::move(context));
  return result;
}

// Drops a result on purpose. `why` says what makes a failure harmless here (another step reports it, a
// best-effort clean-up, nothing left to tell), so that the reader never has to guess; it is not logged.
//
//   ignore_error(conn.exec("ROLLBACK"), "the failed statement's error is the one reported");
template <class T>
void ignore_error(const Result<T>& result, std::string_view why) noexcept {
  static_cast<void>(result);
  static_cast<void>(why);
}

// errno as an Error: "<what>: <strerror>" with code "errno:<n>".
Error errno_error(std::string_view what, int errnum);

}  // namespace tavrin

#define TAVRIN_CONCAT_INNER(a, b) a##b
#define TAVRIN_CONCAT(a, b) TAVRIN_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) with optional context; otherwise continues.
#define TAVRIN_RETURN_IF_ERROR(expr, ...)                                                    \
  do {                                                                                       \
    auto&& tavrin_status_ = (expr);                                                          \
    if (!tavrin_status_) {                                                                   \
      ::tavrin::Error tavrin_error_ = std::move(tavrin_status_).error();                     \
      __VA_OPT__(tavrin_error_.add_context(__VA_ARGS__);)                                    \
      return std::unexpected<::tavrin::Error>(std::move(tavrin_error_));                     \
    }                                                                                        \
  } while (0)

// `lhs` = the value of `expr` (a Result), or return its error with optional context.
#define TAVRIN_ASSIGN_OR_RETURN(lhs, expr, ...)                                              \
  TAVRIN_ASSIGN_OR_RETURN_IMPL(TAVRIN_CONCAT(tavrin_result_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define TAVRIN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ...)                                    \
  auto tmp = (expr);                                                                         \
  if (!tmp) {                                                                                \
    ::tavrin::Error tavrin_error_ = std::move(tmp).error();                                  \
    __VA_OPT__(tavrin_error_.add_context(__VA_ARGS__);)                                      \
    return std::unexpected<::tavrin::Error>(std::move(tavrin_error_));                       \
  }                                                                                          \
  lhs = std::move(*tmp)

// Coroutine forms of the two above.
#define TAVRIN_CO_RETURN_IF_ERROR(expr, ...)                                                 \
  do {                                                                                       \
    auto&& tavrin_status_ = (expr);                                                          \
    if (!tavrin_status_) {                                                                   \
      ::tavrin::Error tavrin_error_ = std::move(tavrin_status_).error();                     \
      __VA_OPT__(tavrin_error_.add_context(__VA_ARGS__);)                                    \
      co_return std::unexpected<::tavrin::Error>(std::move(tavrin_error_));                  \
    }                                                                                        \
  } while (0)
#define TAVRIN_CO_ASSIGN_OR_RETURN(lhs, expr, ...)                                           \
  TAVRIN_CO_ASSIGN_OR_RETURN_IMPL(TAVRIN_CONCAT(tavrin_result_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define TAVRIN_CO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ...)                                 \
  auto tmp = (expr);                                                                         \
  if (!tmp) {                                                                                \
    ::tavrin::Error tavrin_error_ = std::move(tmp).error();                                  \
    __VA_OPT__(tavrin_error_.add_context(__VA_ARGS__);)                                      \
    co_return std::unexpected<::tavrin::Error>(std::move(tavrin_error_));                    \
  }                                                                                          \
  lhs = std::move(*tmp)
