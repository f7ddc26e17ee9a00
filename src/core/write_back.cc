#include "core/write_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/io_error.h"
#include "core/worker_group.h"

namespace veltrin {
namespace fs = std::filesystem;
namespace {

// The open set. Guarded by g_active_mu, which is held while a path is noted, so a set is never
// destroyed under a writer that found it.
std::mutex g_active_mu;
WriteBackSet* g_active = nullptr;

void note_in_active_set(const fs::path& path) {
  std::lock_guard<std::mutex> lock(g_active_mu);
  if (g_active) g_active->note(path);
}

void start_write_back(int fd) {
  // Asks the kernel to begin writing the file's dirty pages now; it does not wait for them.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// fdatasync for a file, fsync for a folder (its entries are its data). A path that is gone was
// replaced or removed by the install itself and has nothing left to make durable.
Status sync_path(const std::string& path, bool folder) {
  // O_NONBLOCK: a pipe planted at a noted name must not hold the flush.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) return ok_status();
    return make_error(IoError::from_errno(errno).system_text(), path);
  }
  const int rc = folder ? ::fsync(fd) : ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) {  // EINVAL: a file system that cannot sync has nothing to wait for
    return make_error(IoError::from_errno(err).system_text(), path);
  }
  return ok_status();
}

// Runs `sync_path` over `paths` with up to `threads` threads; the first failure wins. A thread
// that cannot start leaves its share to the others (and to the calling thread).
Status sync_all(const std::vector<std::string>& paths, bool folders, size_t threads) {
  std::atomic<size_t> next{0};
  std::mutex failure_mu;
  std::optional<Error> failure;
  auto work = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      Status s = sync_path(paths[i], folders);
      if (!s) {
        std::lock_guard<std::mutex> lock(failure_mu);
        if (!failure) failure = s.error();
      }
    }
  };
  WorkerGroup pool;
  const size_t helpers = std::min(threads, paths.size() / 4);  // small sets are not worth a thread
  for (size_t i = 1; i < helpers; ++i)
    if (!pool.start(work)) break;
  work();
  pool.join();
  if (failure) return *failure;
  return ok_status();
}

}  // namespace

void file_complete(int fd, const fs::path& path) {
  start_write_back(fd);
  note_in_active_set(path);
}

void file_complete(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    start_write_back(fd);
    ::close(fd);
  }
  note_in_active_set(path);
}

void file_kept(const fs::path& path) { note_in_active_set(path); }

void tree_complete(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) file_complete(it->path());
  }
}

void files_in_folder_complete(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) file_complete(it->path());
  }
}

WriteBackSet::WriteBackSet() {
  std::lock_guard<std::mutex> lock(g_active_mu);
  if (!g_active) {
    g_active = this;
    active_ = true;
  }
}

WriteBackSet::~WriteBackSet() {
  std::lock_guard<std::mutex> lock(g_active_mu);
  if (active_) g_active = nullptr;
}

void WriteBackSet::note(const fs::path& path) {
  std::lock_guard<std::mutex> lock(mu_);
  paths_.push_back(path.lexically_normal().string());
}

std::vector<std::string> WriteBackSet::paths() const {
  std::vector<std::string> copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    copy = paths_;
  }
  std::sort(copy.begin(), copy.end());
  copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
  return copy;
}

Status WriteBackSet::flush(size_t threads) {
  const std::vector<std::string> files = paths();
  std::vector<std::string> folders;
  folders.reserve(files.size());
  // Every folder above a file too: a folder the install created is itself a new name in its parent.
  for (const std::string& f : files) {
    for (fs::path dir = fs::path(f).parent_path(); !dir.empty() && dir != dir.parent_path();
         dir = dir.parent_path()) {
      folders.push_back(dir.string());
    }
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

  // Files first: a folder's fsync then also covers the names of files that were renamed into it.
  if (Status s = sync_all(files, false, threads); !s) return s;
  return sync_all(folders, true, threads);
}

}  // namespace veltrin
