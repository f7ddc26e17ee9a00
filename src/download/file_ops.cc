#include "download/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/file_io.h"
#include "core/io_error.h"

namespace veltrin {

FileHandle::FileHandle(const std::filesystem::path& path, int flags)
    : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0666)) {
  if (fd_ < 0) open_errno_ = errno;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileHandle::close() {
  const int fd = fd_;
  fd_ = -1;
  return fd >= 0 && ::close(fd) == 0;
}

ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool copy_to_end(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return false;
    break;
  }
  constexpr size_t kBuffer = size_t{1} << 20;
  const std::unique_ptr<char[]> buf(new char[kBuffer]);  // not zeroed: every byte is read first
  for (;;) {
    const ssize_t n = read_some(in, buf.get(), kBuffer);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(out, buf.get(), size_t(n))) return false;
  }
}

std::optional<uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return uint64_t(st.st_size);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::string read_small_file(const std::filesystem::path& path) {
  FileHandle f(path, O_RDONLY);
  std::string out;
  if (!f) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read_some(f.fd(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return n < 0 ? std::string() : out;
}

bool write_small_file(const std::filesystem::path& path, std::string_view content) {
  FileHandle f(path, kCreateFlags);
  return f && write_all(f.fd(), content.data(), content.size()) && f.close();
}

}  // namespace veltrin
