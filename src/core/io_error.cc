#include "core/io_error.h"

#include <cerrno>
#include <cstring>

namespace veltrin {
namespace {

IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::kPermissionDenied;
    case EEXIST:
      return IoErrorKind::kAlreadyExists;
    case ETIMEDOUT:
      return IoErrorKind::kTimedOut;
    case EINTR:
      return IoErrorKind::kInterrupted;
    case ENOMEM:
      return IoErrorKind::kOutOfMemory;
    default:
      return IoErrorKind::kOther;
  }
}

// strerror_r in its GNU or XSI form, whichever the C library offers.
[[maybe_unused]] const char* pick_strerror(int /*ret*/, const char* buf) { return buf; }
[[maybe_unused]] const char* pick_strerror(const char* ret, const char* /*buf*/) { return ret; }

}  // namespace

IoError IoError::from_errno(int err) {
  IoError e;
  e.kind = kind_of_errno(err);
  e.os_code = err;
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // std::filesystem reports POSIX errors in the generic or system category: both hold errno.
  return from_errno(ec.value());
}

IoError IoError::custom(IoErrorKind kind, std::string text) {
  IoError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

std::string IoError::system_text() const { return os_code ? errno_text(*os_code) : text; }

std::string errno_text(int err) {
  char buf[256] = {0};
  const char* msg = pick_strerror(strerror_r(err, buf, sizeof buf), buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err) {
  Error e = make_error(errno_text(err));
  e.kind = kind_of_errno(err);
  e.os_code = err;
  return e;
}

Error os_error(const std::error_code& ec) { return os_error(ec.value()); }

Error system_error_of(int err) { return make_error(IoError::from_errno(err).system_text()); }
Error system_error_of(const std::error_code& ec) {
  return make_error(IoError::from_error_code(ec).system_text());
}

}  // namespace veltrin
