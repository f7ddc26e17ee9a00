#include "download/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.h"
#include "core/io_error.h"

namespace veltrin {

FileHandle::FileHandle(const std::filesystem::path& path, int flags) {
  Result<UniqueFd> opened = open_fd(path, flags);
  if (opened) {
    fd_ = std::move(opened).value();
  } else {
    open_errno_ = opened.error().os_code.value_or(EIO);
  }
}

bool FileHandle::close() {
  if (Status closed = fd_.close(); !closed) {
    errno = closed.error().os_code.value_or(EBADF);
    return false;
  }
  return true;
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
