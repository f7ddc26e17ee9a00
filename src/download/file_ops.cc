#include "download/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.h"
#include "core/io_error.h"
#include "core/unique_fd.h"

namespace veltrin {

Status write_small_file(const std::filesystem::path& path, std::string_view content) {
  Result<UniqueFd> f = open_fd(path, kCreateFlags);
  if (!f) return f.error();
  if (!write_all(f->get(), content.data(), content.size())) return os_error(errno);
  return f->close();
}

}  // namespace veltrin
