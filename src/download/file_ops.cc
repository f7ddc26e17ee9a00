#include "download/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.h"
#include "core/io_error.h"
#include "core/unique_fd.h"

namespace veltrin {
Result<UniqueFd> create_scratch_file(const std::filesystem::path& path) {
  ::unlink(path.c_str());  // a file or link at the name; a folder stays and fails the open
  return open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
}

Status write_small_file(const std::filesystem::path& path, std::string_view content) {
  Result<UniqueFd> f = create_scratch_file(path);
  if (!f) return f.error();
  if (!write_all(f->get(), content.data(), content.size())) return os_error(errno);
  return f->close();
}

}  // namespace veltrin
