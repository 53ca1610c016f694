// Errors as values.
//
// Every fallible operation returns `Result<T>` (std::expected<T, Error>). An
// `Error` carries one whole sentence for the user and, behind it, the chain of
// causes for the log, and a kind for callers that act on what failed rather
// than show it. Errors are immutable and cheap to copy (the cause chain is
// shared), so they may be passed between threads freely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// What failed, for a caller that branches on it: a thing that is not there,
// a thing another holder has now, a request the callee will not take (too
// large, over a limit), a fault of the program. Most errors need none.
enum class ErrorKind { kUnspecified, kNotFound, kBusy, kRefused, kInternal };

class Error {
 public:
  // A plain error with no cause.
  static Error message(std::string text);
  // A plain error of a kind.
  static Error of_kind(ErrorKind kind, std::string text);
  static Error not_found(std::string text) {
    return of_kind(ErrorKind::kNotFound, std::move(text));
  }
  static Error busy(std::string text) { return of_kind(ErrorKind::kBusy, std::move(text)); }
  static Error refused(std::string text) { return of_kind(ErrorKind::kRefused, std::move(text)); }
  static Error internal(std::string text) { return of_kind(ErrorKind::kInternal, std::move(text)); }
  // An error from an operating-system error number, worded like
  // "No such file or directory (os error 2)".
  static Error from_errno(int error_number);
  // `message` with `cause` behind it, of the cause's kind.
  static Error with_cause(std::string text, Error cause);

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The outer sentence alone: what the user is shown.
  const std::string& text() const { return text_; }
  // The outer sentence and every cause, joined by ": ".
  std::string chain() const;
  // Each message from the outer one inward.
  std::vector<std::string> messages() const;

  const Error* cause() const { return cause_.get(); }
  // The operating-system error number of the innermost cause, or 0.
  int os_error() const;
  // The kind given where the error was made; wrapping keeps it.
  ErrorKind kind() const { return kind_; }

 private:
  Error(std::string text, std::shared_ptr<const Error> cause, int os_error,
        ErrorKind kind = ErrorKind::kUnspecified)
      : text_(std::move(text)), cause_(std::move(cause)), os_error_(os_error), kind_(kind) {}

  std::string text_;
  std::shared_ptr<const Error> cause_;
  int os_error_ = 0;
  ErrorKind kind_ = ErrorKind::kUnspecified;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error::message(std::move(text)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_errno(int error_number) {
  return std::unexpected(Error::from_errno(error_number));
}

// An OK value for Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace quorvel

// Propagates the error of a Result expression, else yields its value.
// Usage: auto value = QV_TRY(parse(text));
#define QV_TRY(expr)                                                     \
  __extension__({                                                        \
    auto&& qv_try_result_ = (expr);                                      \
    if (!qv_try_result_) return std::unexpected(qv_try_result_.error()); \
    std::move(qv_try_result_).value();                                   \
  })

// For Result<void> expressions.
#define QV_TRY_VOID(expr)                                                \
  do {                                                                   \
    auto&& qv_try_result_ = (expr);                                      \
    if (!qv_try_result_) return std::unexpected(qv_try_result_.error()); \
  } while (false)
