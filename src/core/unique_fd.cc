/*
 * Closes and opens descriptors for `UniqueFd`, turning failed system calls into error values.
 */
#include "core/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "core/io_error.h"

namespace veltrin {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  // Released before closing, so the destructor cannot close the same number again once it is
  // reused.
  const int fd = release();
  if (fd < 0) return os_error(EBADF);
  if (::close(fd) != 0) return os_error(errno);
  return ok_status();
}

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return os_error(errno);
  return UniqueFd(fd);
}

}  // namespace veltrin
