#include "download/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/file_io.h"
#include "core/io_error.h"
#include "core/unique_fd.h"

namespace veltrin {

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

Result<std::string> read_small_file(const std::filesystem::path& path) {
  Result<UniqueFd> f = open_fd(path, O_RDONLY);
  if (!f) return f.error();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read_some(f->get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  if (n < 0) return os_error(errno);
  return out;
}

Status write_small_file(const std::filesystem::path& path, std::string_view content) {
  Result<UniqueFd> f = open_fd(path, kCreateFlags);
  if (!f) return f.error();
  if (!write_all(f->get(), content.data(), content.size())) return os_error(errno);
  return f->close();
}

}  // namespace veltrin
