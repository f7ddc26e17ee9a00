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
#include <memory>

#include "core/unique_fd.h"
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

// Writes all of `bytes`; a write that takes nothing although bytes remain is kWriteZero.
Status write_bytes(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return io_failure(ErrorKind::kWriteZero, "failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

// A new file beside `target` under a name no one else uses (`tmp` gets it). A name already taken
// (by a leftover or a planted file) is passed over for another.
Result<UniqueFd> create_aside(const std::filesystem::path& target, mode_t mode,
                              std::filesystem::path* tmp) {
  const std::string prefix = target.filename().string() + std::string(kAtomicTmpInfix);
  int err = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    *tmp = target.parent_path() / (prefix + unique_suffix());
    Result<UniqueFd> fd = open_fd(*tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd || fd.error().os_code != EEXIST) return fd;
    err = EEXIST;
  }
  return os_error(err);
}

// The new file of `write_file_atomically` written whole (and synced when asked) and closed.
Status fill_aside(UniqueFd& fd, const std::filesystem::path& target, std::string_view bytes,
                  const ReplaceFileOptions& options) {
  if (options.exact_mode && ::fchmod(fd.get(), options.mode) != 0) return os_error(errno);
  if (Status written = write_bytes(fd.get(), bytes); !written) return written;
  if (options.sync) {
    if (Status synced = sync_file(fd.get(), target); !synced) return synced;
  }
  file_complete(fd.get(), target);
  return fd.close();
}

Status rename_file_plain(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return ok_status();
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

std::optional<uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return uint64_t(st.st_size);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

Status clear_file_name(const std::filesystem::path& target, ClearName what) {
  const auto failure = [&](const Error& cause) {
    return file_failure("Не удалось освободить место для файла " + target.filename().string(),
                        cause, target);
  };
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    // Nothing there, or a file where a folder above it goes (the folder's making names that).
    if (errno == ENOENT || errno == ENOTDIR) return ok_status();
    return failure(os_error(errno));
  }
  if (S_ISREG(st.st_mode) && what == ClearName::kKeepRegularFile) return ok_status();
  std::error_code ec;
  std::filesystem::remove_all(target, ec);  // a link itself goes, never what it leads to
  if (ec) return failure(os_error(ec));
  return ok_status();
}

Result<std::string> read_file_capped(const std::filesystem::path& path, uint64_t max_bytes) {
  Result<UniqueFd> fd = open_fd(path, O_RDONLY);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > max_bytes) return os_error(EFBIG);
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = read_some(fd->get(), buf, sizeof buf);
    if (n < 0) return os_error(errno);
    if (n == 0) return out;
    if (static_cast<uint64_t>(n) > max_bytes - out.size()) return os_error(EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
}

json read_json_or_empty(const std::filesystem::path& path, uint64_t max_bytes) {
  Result<std::string> text = read_file_capped(path, max_bytes);
  if (!text) return json::object();
  auto value = read_json_document(*text, JsonBom::kRefuse);
  return value ? std::move(value).value() : json::object();
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // O_NOFOLLOW: a link planted at the name is never written through (ELOOP).
  Result<UniqueFd> fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (!fd) return fd.error();
  if (::fchmod(fd->get(), mode) != 0) return os_error(errno);
  if (Status written = write_bytes(fd->get(), bytes); !written) return written;
  file_complete(fd->get(), path);
  return fd->close();
}

Status within_read_cap(std::string_view bytes, uint64_t max_bytes) {
  if (uint64_t(bytes.size()) > max_bytes) return os_error(EFBIG);
  return ok_status();
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const ReplaceFileOptions& options) {
  if (Status fits = within_read_cap(bytes, options.max_bytes); !fits) return fits;
  const std::string target_name = target.filename().string();
  remove_leftovers(target.parent_path(), [&](std::string_view name) {
    return is_atomic_write_leftover(name, target_name);
  });
  std::filesystem::path tmp;
  Result<UniqueFd> fd = create_aside(target, options.mode, &tmp);
  if (!fd) return fd.error();
  Status done = fill_aside(*fd, target, bytes, options);
  if (done) done = rename_file_plain(tmp, target);
  if (!done) ::unlink(tmp.c_str());
  return done;
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  file_kept(to);  // the install's flush then covers the file under its final name
  return ok_status();
}

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool write_all(int fd, const char* buf, size_t n) {
  const Status written = write_bytes(fd, std::string_view(buf, n));
  // A write that took nothing has no errno of its own.
  if (!written) errno = written.error().os_code.value_or(EIO);
  return written.ok();
}

}  // namespace veltrin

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

Status copy_with_mode(int in, int out, mode_t mask) {
  struct stat st {};
  if (::fstat(in, &st) != 0 || !copy_to_end(in, out) || ::fchmod(out, st.st_mode & mask) != 0) {
    return os_error(errno);
  }
  return ok_status();
}

}  // namespace veltrin
