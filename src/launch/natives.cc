#include "launch/natives.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "archive/zip_reader.h"
#include "launch/launch_libraries.h"
#include "platform/process.h"

namespace veltrin {
namespace {

constexpr size_t kPiece = size_t{8} * 1024;

// Writes all of `n` bytes; the errno of a failed write, else 0.
int write_fully(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Streams entry `i` into `target`. The error names the entry and what failed.
Status copy_entry(const ZipReader& zip, size_t i, const std::filesystem::path& target) {
  Result<ZipEntryReader> reader = zip.open_entry(i);
  if (!reader) return reader.error();
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(os_error_text(errno), target.string());
  char buf[kPiece];
  for (;;) {
    Result<size_t> n = reader->read(buf, sizeof buf);
    if (!n) {
      ::close(fd);
      return n.error();
    }
    if (*n == 0) break;
    if (int err = write_fully(fd, buf, *n); err != 0) {
      ::close(fd);
      return make_error(os_error_text(err), target.string());
    }
  }
  if (::close(fd) != 0) return make_error(os_error_text(errno), target.string());
  return ok_status();
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return false;
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view seg = name.substr(start, end - start);
    if (seg == "..") {
      if (--depth < 0) return false;
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

Status recreate_natives_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // a missing folder is the usual case
  ec.clear();
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error(os_error_text(ec.value()), dir.string());
  return ok_status();
}

Status unpack_natives_jar(const std::filesystem::path& jar,
                          const std::filesystem::path& natives_dir) {
  Result<ZipReader> zip = ZipReader::open(jar);
  if (!zip) return zip.error();
  for (size_t i = 0; i < zip->entry_count(); ++i) {
    const ZipEntry& entry = zip->entry(i);
    if (entry.is_dir || !is_safe_entry_name(entry.name)) continue;
    std::optional<std::string> name = native_library_name(entry.name);
    if (!name) continue;
    if (Status copied = copy_entry(*zip, i, natives_dir / *name); !copied) return copied;
  }
  return ok_status();
}

}  // namespace veltrin
