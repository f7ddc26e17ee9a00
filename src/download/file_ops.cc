#include "download/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/file_io.h"
#include "core/io_error.h"
#include "core/unique_fd.h"

namespace veltrin {
namespace {

std::atomic<WriteFault> g_write_fault{nullptr};

}  // namespace

void set_write_fault_for_tests(WriteFault fault) { g_write_fault = fault; }

int injected_write_fault(int fd) {
  const WriteFault fault = g_write_fault.load(std::memory_order_relaxed);
  return fault != nullptr ? fault(fd) : 0;
}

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
