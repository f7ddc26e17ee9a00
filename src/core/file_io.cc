#include "core/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/write_back.h"

namespace veltrin {
namespace {

// 16 hex digits for a temporary file's name: random bytes from the kernel, or (should it have
// none to give) the process id, a counter and the clock, which still differ between calls.
std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    bits = (static_cast<uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) << 20) ^
           static_cast<uint64_t>(ticks);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

constexpr std::string_view kAtomicTmpInfix = ".tmp-";
constexpr size_t kAtomicTmpDigits = 16;

// "<target name>.tmp-" and 16 lower-case hex digits, as `unique_suffix` makes them.
bool is_atomic_write_leftover(std::string_view name, std::string_view target_name) {
  if (name.size() != target_name.size() + kAtomicTmpInfix.size() + kAtomicTmpDigits ||
      name.substr(0, target_name.size()) != target_name ||
      name.substr(target_name.size(), kAtomicTmpInfix.size()) != kAtomicTmpInfix) {
    return false;
  }
  const std::string_view digits = name.substr(name.size() - kAtomicTmpDigits);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void remove_leftovers(const std::filesystem::path& folder,
                      const std::function<bool(std::string_view name)>& is_leftover) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  const int fd = ::dirfd(dir);
  for (;;) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (!is_leftover(e->d_name)) continue;
    struct stat st {};
    // Looked at without following a link; unlinkat never follows one nor removes a folder.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(dir);
}

bool is_regular_file_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<IoError> read_whole_file(const std::filesystem::path& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return IoError::from_errno(err);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

std::optional<IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                        mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return IoError::from_errno(errno);
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return IoError::from_errno(err);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return IoError::from_errno(err);
    }
    if (n == 0) {
      ::close(fd);
      return IoError::custom(IoErrorKind::kWriteZero, "failed to write whole buffer");
    }
    done += static_cast<size_t>(n);
  }
  file_complete(fd, path);
  if (::close(fd) != 0) return IoError::from_errno(errno);
  return std::nullopt;
}

std::optional<IoError> write_file_atomically(const std::filesystem::path& target,
                                             std::string_view bytes,
                                             const ReplaceFileOptions& options) {
  const std::string target_name = target.filename().string();
  remove_leftovers(target.parent_path(), [&](std::string_view name) {
    return is_atomic_write_leftover(name, target_name);
  });
  const std::string prefix = target_name + std::string(kAtomicTmpInfix);
  std::filesystem::path tmp;
  int fd = -1;
  // A name already taken (by a leftover or a planted file) is passed over for another.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = target.parent_path() / (prefix + unique_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return IoError::from_errno(errno);
  auto fail = [&](IoError e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (options.exact_mode && ::fchmod(fd, options.mode) != 0) {
    return fail(IoError::from_errno(errno));
  }
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::from_errno(errno));
    if (n == 0) {
      return fail(IoError::custom(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    done += static_cast<size_t>(n);
  }
  if (options.sync && ::fsync(fd) != 0) return fail(IoError::from_errno(errno));
  file_complete(fd, target);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(IoError::from_errno(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(IoError::from_errno(errno));
  return std::nullopt;
}

std::optional<IoError> rename_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return IoError::from_errno(errno);
  file_kept(to);  // the install's flush then covers the file under its final name
  return std::nullopt;
}

bool write_all(int fd, const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    buf += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace veltrin
