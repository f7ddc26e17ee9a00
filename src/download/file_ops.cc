#include "download/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.h"
#include "core/io_error.h"
#include "core/unique_fd.h"

namespace veltrin {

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
