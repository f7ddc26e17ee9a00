#include "launch/natives.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "archive/zip_reader.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/unique_fd.h"
#include "launch/launch_libraries.h"
#include "platform/process.h"

namespace veltrin {
namespace {

constexpr size_t kPiece = size_t{8} * 1024;

// A failed system call on `target`: the system's text, the path as the log's detail.
Error target_failure(int err, const std::filesystem::path& target) {
  Error e = os_error(err);
  e.detail = target.string();
  return e;
}

// Streams entry `i` into `target`. The error names the entry and what failed.
Status copy_entry(const ZipReader& zip, size_t i, const std::filesystem::path& target) {
  Result<ZipEntryReader> reader = zip.open_entry(i);
  if (!reader) return reader.error();
  Result<UniqueFd> fd = open_fd(target, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return target_failure(*fd.error().os_code, target);
  char buf[kPiece];
  for (;;) {
    Result<size_t> n = reader->read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    if (!write_all(fd->get(), buf, *n)) return target_failure(errno, target);
  }
  if (Status closed = fd->close(); !closed) return target_failure(*closed.error().os_code, target);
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
  if (ec) return target_failure(ec.value(), dir);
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
