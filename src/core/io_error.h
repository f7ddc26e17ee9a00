// IoError: a file-system failure as a small value (kind, operating-system error number, text),
// built from errno or a std::error_code at the call that failed. `describe_io_error` and
// `error_with_context` (core/data_dir.h) turn it into the player's wording and the log's text.
// Plain value type; any thread.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "core/result.h"

namespace veltrin {

using IoErrorKind = ErrorKind;

struct IoError {
  IoErrorKind kind = IoErrorKind::kOther;
  std::optional<int> os_code;  // errno, when the failure came from a system call
  std::string text;            // own description, for failures without an errno

  // A failed system call; the kind follows from the number.
  static IoError from_errno(int err);
  static IoError from_error_code(const std::error_code& ec);
  // A failure the launcher itself detected (no errno).
  static IoError custom(IoErrorKind kind, std::string text);

  // The technical text for the log: strerror(errno) + " (os error N)", else `text`.
  std::string system_text() const;
};

// The operating system's text of an error number: strerror's words and " (os error N)". The one
// place errno becomes text.
std::string errno_text(int err);

// A failed system call as an error: its kind and number kept, the message `errno_text(err)`.
Error os_error(int err);
Error os_error(const std::error_code& ec);

// An error whose text is the system text of `err` (an errno) or `ec`.
Error system_error_of(int err);
Error system_error_of(const std::error_code& ec);

}  // namespace veltrin
