#include "core/write_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/io_error.h"
#include "core/worker_group.h"

namespace veltrin {
namespace fs = std::filesystem;
namespace {

// At most this many completed files wait for their write-back to be started; beyond it a file
// waits for the flush instead (it is noted all the same).
constexpr size_t kMaxQueued = 4096;

// The open set. Guarded by g_active_mu, which is held while a path is noted, so a set is never
// destroyed under a writer that found it.
std::mutex g_active_mu;
WriteBackSet* g_active = nullptr;

enum class Sync {
  kFileData,  // write the file's dirty pages and wait for them (sync_file_range)
  kFile,      // fdatasync: the data and what reading it back needs (size, blocks)
  kFolder,    // fsync of a folder: its entries
};

// One step of the flush for one path. A path that is gone was replaced or removed by the install
// itself and has nothing left to make durable.
Status sync_path(const std::string& path, Sync how) {
  const bool folder = how == Sync::kFolder;
  // O_NONBLOCK: a pipe planted at a noted name must not hold the flush.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) return ok_status();
    return make_error(os_error(errno).message, path);
  }
  int rc = 0;
  switch (how) {
    case Sync::kFileData:
      rc = ::sync_file_range(
          fd, 0, 0,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      break;
    case Sync::kFile:
      rc = ::fdatasync(fd);
      break;
    case Sync::kFolder:
      rc = ::fsync(fd);
      break;
  }
  const int err = errno;
  ::close(fd);
  // EINVAL, ESPIPE: a file system that cannot sync, or no regular file: nothing to wait for.
  if (rc != 0 && err != EINVAL && err != ESPIPE) {
    return make_error(os_error(err).message, path);
  }
  return ok_status();
}

// Runs `sync_path` over `paths` with up to `threads` threads; the first failure wins. A thread
// that cannot start leaves its share to the others (and to the calling thread).
Status sync_all(const std::vector<std::string>& paths, Sync how, size_t threads) {
  std::atomic<size_t> next{0};
  std::mutex failure_mu;
  std::optional<Error> failure;
  auto work = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      Status s = sync_path(paths[i], how);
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
  std::lock_guard<std::mutex> lock(g_active_mu);
  if (g_active) g_active->completed(fd, path);
}

void file_complete(const fs::path& path) {
  std::lock_guard<std::mutex> lock(g_active_mu);
  if (g_active) g_active->completed(-1, path);
}

void file_kept(const fs::path& path) {
  std::lock_guard<std::mutex> lock(g_active_mu);
  if (g_active) g_active->note(path);
}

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
  if (g_active) return;
  g_active = this;
  active_ = true;
  // Without the thread, files simply wait for the flush.
  {
    std::lock_guard<std::mutex> state(mu_);
    starting_ = true;
  }
  if (!starter_.start([this] { start_write_backs(); })) {
    std::lock_guard<std::mutex> state(mu_);
    starting_ = false;
  }
}

WriteBackSet::~WriteBackSet() {
  {
    std::lock_guard<std::mutex> lock(g_active_mu);
    if (active_) g_active = nullptr;
  }
  stop_starting();
}

void WriteBackSet::note(const fs::path& path) {
  std::lock_guard<std::mutex> lock(mu_);
  paths_.push_back(path.lexically_normal().string());
}

void WriteBackSet::completed(int fd, const fs::path& path) {
  // The writer's descriptor is duplicated, so it may close its own at once.
  const int copy = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  std::lock_guard<std::mutex> lock(mu_);
  paths_.push_back(path.lexically_normal().string());
  if (!starting_ || queue_.size() >= kMaxQueued || (fd >= 0 && copy < 0)) {
    if (copy >= 0) ::close(copy);
    return;
  }
  queue_.push_back(Pending{copy, copy < 0 ? path.string() : std::string()});
  wake_.notify_one();
}

// The starter thread: asks the kernel to begin writing each completed file now. The call can
// block while the device's queue is full, which is why no writer makes it itself.
void WriteBackSet::start_write_backs() {
  for (;;) {
    Pending next;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return !queue_.empty() || !starting_; });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    int fd = next.fd;
    if (fd < 0) fd = ::open(next.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
}

void WriteBackSet::stop_starting() {
  std::deque<Pending> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    starting_ = false;
    left.swap(queue_);
    wake_.notify_all();
  }
  starter_.join();
  for (const Pending& p : left)
    if (p.fd >= 0) ::close(p.fd);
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
  // What is still queued is written by the data syncs themselves.
  stop_starting();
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
  // First the data alone, every file's pages written and waited for (no journal commit yet),
  // then a data sync of each, which now mostly finds its metadata in one shared journal commit:
  // far fewer commits than syncing each file while others still have pages to write.
  if (Status s = sync_all(files, Sync::kFileData, threads); !s) return s;
  if (Status s = sync_all(files, Sync::kFile, threads); !s) return s;
  return sync_all(folders, Sync::kFolder, threads);
}

}  // namespace veltrin
