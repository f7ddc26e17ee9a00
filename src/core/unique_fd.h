// UniqueFd: the one owner of an open file descriptor, closed when it goes. `open_fd` opens a
// path (close-on-exec, mode 0666 before the umask for a new file). A write whose failure matters
// ends with `close()`, which reports a failing close(2) as an error value.
// Movable, not copyable; one thread at a time.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>

#include "core/result.h"

namespace veltrin {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (a failure is not seen) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now so that a failing close is seen; the descriptor is given up either way.
  Status close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the error keeps errno.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0666);

}  // namespace veltrin
