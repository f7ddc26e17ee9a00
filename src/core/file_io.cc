#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/write_back.h"

namespace veltrin {

bool is_regular_file_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<IoError> read_whole_file(const std::filesystem::path& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return IoError::from_errno(err);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

std::optional<IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                        mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return IoError::from_errno(errno);
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return IoError::from_errno(err);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return IoError::from_errno(err);
    }
    if (n == 0) {
      ::close(fd);
      return IoError::custom(IoErrorKind::kWriteZero, "failed to write whole buffer");
    }
    done += static_cast<size_t>(n);
  }
  file_complete(fd, path);
  if (::close(fd) != 0) return IoError::from_errno(errno);
  return std::nullopt;
}

std::optional<IoError> rename_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return IoError::from_errno(errno);
  file_kept(to);  // the install's flush then covers the file under its final name
  return std::nullopt;
}

bool write_all(int fd, const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    buf += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace veltrin
