// Result<T>: the value of an operation or its failure, used at every module boundary.
//
// A failure carries the exact sentence the player sees (`message`) and, separately, technical
// detail for "launcher.log" (`detail`, may be empty). A failure of a system call also keeps its
// kind and error number (`kind`, `os_code`), so callers branch on them and never on the text. A
// layer with a richer failure record names it as the second parameter (the HTTP layer's
// `HttpResult<T>` is `Result<T, HttpError>`). Plain value type; no thread rules.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace veltrin {

// What kind of failure an error is, for callers that act on it (a file that is missing, ...).
enum class ErrorKind {
  kOther,
  kNotFound,          // ENOENT
  kPermissionDenied,  // EACCES, EPERM
  kAlreadyExists,     // EEXIST
  kTimedOut,          // ETIMEDOUT
  kWriteZero,         // a write accepted no bytes although data remained
  kUnexpectedEof,     // input ended before the expected amount was read
  kInterrupted,       // EINTR
  kOutOfMemory,       // ENOMEM
};

struct Error {
  std::string message;  // user-facing text, shown unchanged
  std::string detail;   // technical text for the log; never shown
  ErrorKind kind = ErrorKind::kOther;
  std::optional<int> os_code;  // errno, when the failure came from a system call
};

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// For operations that produce nothing but may fail.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

inline Error make_error(std::string message, std::string detail = {}) {
  return Error{std::move(message), std::move(detail), ErrorKind::kOther, std::nullopt};
}

}  // namespace veltrin
