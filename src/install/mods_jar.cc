#include "install/mods_jar.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "archive/zip_reader.h"
#include "core/file_io.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace veltrin {
namespace {

constexpr size_t kMaxMetadataBytes = 4u << 20;

// Asked after the archive reader failed: true when the file cannot be read to its end right now,
// so the failure may pass; false when it reads fine (the archive itself is at fault) or can never
// be read as a file (missing, a dangling link, a folder named like a jar).
bool file_read_fails(const std::filesystem::path& path) {
  Result<UniqueFd> fd = open_fd(path, O_RDONLY);
  if (!fd) {
    const int err = fd.error().os_code.value_or(0);
    return err != ENOENT && err != ENOTDIR && err != ELOOP && err != ENAMETOOLONG;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) return false;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = read_some(fd->get(), buf.data(), buf.size());
    if (n <= 0) return n < 0;
  }
}

// The reader's errors keep an error number only when a system call failed; such a failure on a
// regular file may pass even when the file reads fine a moment later.
bool jar_read_failed(const std::filesystem::path& path, const Error& error) {
  if (file_read_fails(path)) return true;
  struct stat st {};
  return error.os_code.has_value() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

JarMetadata read_jar_metadata(const std::filesystem::path& jar,
                              std::span<const std::string_view> candidates) {
  JarMetadata out;
  auto zip = ZipReader::open(jar);
  if (!zip) {
    if (jar_read_failed(jar, zip.error())) out.outcome = JarMetadata::kIoFailure;
    return out;
  }
  for (std::string_view name : candidates) {
    const auto index = zip->find(name);
    if (!index) continue;
    auto text = read_zip_entry(*zip, *index, kMaxMetadataBytes);
    if (!text) {
      if (jar_read_failed(jar, text.error())) {
        out.outcome = JarMetadata::kIoFailure;
        return out;
      }
      continue;
    }
    if (!is_valid_utf8(*text)) continue;
    out.outcome = JarMetadata::kFound;
    out.entry_name = name;
    out.text = std::move(*text);
    return out;
  }
  return out;
}

}  // namespace veltrin
