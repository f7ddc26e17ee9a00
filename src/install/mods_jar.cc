#include "install/mods_jar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "archive/zip_reader.h"
#include "core/text.h"

namespace veltrin {
namespace {

constexpr size_t kMaxMetadataBytes = 4u << 20;

// Asked after the archive reader failed: true when the file cannot be read to its end right now,
// so the failure may pass; false when it reads fine (the archive itself is at fault) or can never
// be read as a file (missing, a dangling link, a folder named like a jar).
bool file_read_fails(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != ENAMETOOLONG;
  }
  bool failed = false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failed = true;
  } else if (S_ISREG(st.st_mode)) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      failed = n < 0;
      break;
    }
  }
  ::close(fd);
  return failed;
}

// The reader's errors carry the system's text ("... (os error N)") only when a system call
// failed; such a failure on a regular file may pass even when the file reads fine a moment later.
bool io_failure(const std::filesystem::path& path, const Error& error) {
  if (file_read_fails(path)) return true;
  struct stat st {};
  return error.detail.find("(os error ") != std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

}  // namespace

JarMetadata read_jar_metadata(const std::filesystem::path& jar,
                              std::span<const std::string_view> candidates) {
  JarMetadata out;
  auto zip = ZipReader::open(jar);
  if (!zip) {
    if (io_failure(jar, zip.error())) out.outcome = JarMetadata::kIoFailure;
    return out;
  }
  for (std::string_view name : candidates) {
    const auto index = zip->find(name);
    if (!index) continue;
    auto text = read_zip_entry(*zip, *index, kMaxMetadataBytes);
    if (!text) {
      if (io_failure(jar, text.error())) {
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
