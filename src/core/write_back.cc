#include "core/write_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/io_error.h"
#include "core/unique_fd.h"
#include "core/worker_group.h"

namespace veltrin {
namespace fs = std::filesystem;
namespace {

// At most this many completed files wait for their write-back to be started; beyond it a file
// waits for the flush instead (it is noted all the same).
constexpr size_t kMaxQueued = 4096;
// Of them, at most this many by a duplicate of the writer's descriptor; the others by path. The
// descriptors are the process's: a starter held up by a busy disk must not keep so many that the
// writers' own opens fail.
constexpr size_t kMaxHeldFds = 64;
// Threads of a pass that syncs files ahead of the flush.
constexpr size_t kAheadThreads = 8;
// Once asked for, a pass starts whenever this many files wait for one: each pass costs a
// journal commit, so files are synced ahead in batches, not one by one.
constexpr size_t kAheadBatch = 512;

// The open set. Guarded by g_active_mu, which is held while a path is noted, so a set is never
// destroyed under a writer that found it.
std::mutex g_active_mu;
WriteBackSet* g_active = nullptr;

using Sync = SyncKind;
// kFileData: the file's dirty pages written and waited for (sync_file_range); kFile in the flush:
// fdatasync, the data and what reading it back needs (size, blocks); kFolder: an fsync of a
// folder, its entries.

std::mutex g_watch_mu;
SyncWatch g_watch;  // guarded by g_watch_mu

void report_sync(SyncKind kind, const std::string& path) {
  SyncWatch watch;
  {
    std::lock_guard<std::mutex> lock(g_watch_mu);
    if (!g_watch) return;
    watch = g_watch;
  }
  watch(kind, path);
}

// A failed step of the flush: the system's error, with the path as its detail.
Error sync_failure(int err, const std::string& path) {
  Error e = os_error(err);
  e.detail = path;
  return e;
}

// One step of the flush for one path. A path that is gone was replaced or removed by the install
// itself and has nothing left to make durable. `synced`, when given, gets the status of a regular
// file whose data sync succeeded (st_ino 0 otherwise), taken before the sync: a change made
// during or after it shows as another modification time or size.
Status sync_path(const std::string& path, Sync how, struct stat* synced = nullptr) {
  const bool folder = how == Sync::kFolder;
  // O_NONBLOCK: a pipe planted at a noted name must not hold the flush. A folder is synced
  // through a link: a folder the player keeps elsewhere and links in holds the install's names.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : O_NOFOLLOW);
  const UniqueFd held(::open(path.c_str(), flags));
  if (!held) {
    const int err = errno;
    // A folder the launcher may not open (above the home folder, say) is not one the install
    // made: it could have opened that one. A link at a file's name is not the install's either:
    // it puts every file it writes in place by a rename, which replaces a link.
    if (err == ENOENT || (folder && (err == EACCES || err == EPERM)) || (!folder && err == ELOOP)) {
      return ok_status();
    }
    return sync_failure(err, path);
  }
  const int fd = held.get();
  struct stat before;
  const bool identified = synced != nullptr && ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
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
  if (synced != nullptr) {
    synced->st_ino = 0;
    if (identified && how == Sync::kFile && rc == 0) *synced = before;
  }
  // EINVAL, ESPIPE: a file system that cannot sync, or no regular file: nothing to wait for.
  if (rc != 0 && err != EINVAL && err != ESPIPE) return sync_failure(err, path);
  if (rc == 0) report_sync(how, path);
  return ok_status();
}

// Runs `sync_path` over `paths` with up to `threads` threads; the first failure wins. A thread
// that cannot start leaves its share to the others (and to the calling thread). With
// `identities`, each path's `synced` goes to the same index of it.
Status sync_all(const std::vector<std::string>& paths, Sync how, size_t threads,
                std::vector<struct stat>* identities = nullptr) {
  std::atomic<size_t> next{0};
  std::mutex failure_mu;
  std::optional<Error> failure;
  if (identities != nullptr) identities->assign(paths.size(), {});
  auto work = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      Status s = sync_path(paths[i], how, identities ? &(*identities)[i] : nullptr);
      if (!s) {
        std::lock_guard<std::mutex> lock(failure_mu);
        if (!failure) failure = s.error();
      }
    }
  };
  WorkerGroup pool("запись файлов на диск");
  const size_t helpers = std::min(threads, paths.size() / 4);  // small sets are not worth a thread
  for (size_t i = 1; i < helpers; ++i)
    if (!pool.start(work)) break;
  work();
  pool.join();
  if (failure) return *failure;
  return ok_status();
}

// Every folder above any of `files` (normalised absolute or relative paths), each once, sorted:
// a folder the install created is itself a new name in its parent.
std::vector<std::string> folders_above(const std::vector<std::string>& files) {
  std::unordered_set<std::string> seen;
  for (const std::string& f : files) {
    std::string dir = f;
    for (;;) {
      const size_t slash = dir.find_last_of('/');
      if (slash == std::string::npos) break;
      if (slash == 0) break;  // the root
      dir.resize(slash);
      // Its own parents were added with it.
      if (!seen.insert(dir).second) break;
    }
  }
  std::vector<std::string> out(seen.begin(), seen.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

WriteBackSet::FileIdentity WriteBackSet::FileIdentity::of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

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

void sync_noted_files_now() {
  std::lock_guard<std::mutex> lock(g_active_mu);
  if (g_active) g_active->sync_now();
}

void leave_out_of_flush(const fs::path& path) {
  std::lock_guard<std::mutex> lock(g_active_mu);
  if (g_active) g_active->leave_out(path);
}

namespace {

// Notes every regular file below `root` with `regular`, and every link with `file_kept`: the flush
// opens nothing through a link, but it syncs the folder that holds the link's name, which a folder
// holding nothing but links (a runtime's "legal/java.*") would otherwise never get.
void note_tree(const fs::path& root, void (*regular)(const fs::path&)) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_symlink(st)) {
      file_kept(it->path());
    } else if (fs::is_regular_file(st)) {
      regular(it->path());
    }
  }
}

}  // namespace

void tree_complete(const fs::path& root) {
  note_tree(root, [](const fs::path& p) { file_complete(p); });
}

void tree_kept(const fs::path& root) { note_tree(root, file_kept); }

Status sync_folder(const fs::path& dir) { return sync_path(dir.string(), Sync::kFolder); }

Status create_mark_durably(const fs::path& mark) {
  Result<UniqueFd> fd = open_fd(mark, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
  if (!fd) return fd.error();
  if (::fsync(fd->get()) != 0) return os_error(errno);
  for (const fs::path& dir : {mark.parent_path(), mark.parent_path().parent_path()}) {
    if (Status synced = sync_folder(dir); !synced) return synced;
  }
  return ok_status();
}

Status sync_file(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) return os_error(errno);
  report_sync(SyncKind::kFile, path.lexically_normal().string());
  return ok_status();
}

void set_sync_watch(SyncWatch watch) {
  std::lock_guard<std::mutex> lock(g_watch_mu);
  g_watch = std::move(watch);
}

void files_in_folder_complete(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) file_complete(it->path());
  }
}

void start_write_back(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

WriteBackSet::WriteBackSet(std::function<void(int fd)> start) : start_(std::move(start)) {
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
  stop_threads();
}

size_t WriteBackSet::add_note(const fs::path& path) {
  std::string normal = path.lexically_normal().string();
  if (std::find(left_out_.begin(), left_out_.end(), normal) != left_out_.end()) return SIZE_MAX;
  noted_.emplace_back();
  noted_.back().path = std::move(normal);
  if (syncing_ && noted_.size() - sync_cursor_ == kAheadBatch) sync_wake_.notify_one();
  return noted_.size() - 1;
}

void WriteBackSet::note(const fs::path& path) {
  std::lock_guard<std::mutex> lock(mu_);
  add_note(path);
}

void WriteBackSet::leave_out(const fs::path& path) {
  std::lock_guard<std::mutex> lock(mu_);
  left_out_.push_back(path.lexically_normal().string());
}

void WriteBackSet::completed(int fd, const fs::path& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (add_note(path) == SIZE_MAX || !starting_ || queue_.size() >= kMaxQueued) return;
  // The writer's descriptor is duplicated, so it may close its own at once; beyond the few held,
  // or when it cannot be, the starter opens the file by path.
  UniqueFd copy(fd >= 0 && held_fds_ < kMaxHeldFds ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
  if (copy) {
    ++held_fds_;
    queue_.push_back(Pending{std::move(copy), std::string()});
  } else {
    queue_.push_back(Pending{UniqueFd(), path.string()});
  }
  wake_.notify_one();
}

// The starter thread: asks the kernel to begin writing each completed file now. The call can
// block while the device's queue is full, which is why no writer makes it itself.
void WriteBackSet::start_write_backs() {
  bool held = false;  // the last file came with a duplicate, now closed
  for (;;) {
    Pending next;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (held) --held_fds_;
      wake_.wait(lock, [this] { return !queue_.empty() || !starting_; });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    UniqueFd fd = std::move(next.fd);
    held = static_cast<bool>(fd);
    if (!held) fd.reset(::open(next.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd) start_(fd.get());
  }
}

void WriteBackSet::sync_now() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!syncing_) {
    if (!active_ || syncer_started_) return;
    // Started at the first request; without the thread, files simply wait for the flush.
    syncer_started_ = true;
    syncing_ = syncer_.start([this] { sync_requested(); }).ok();
  }
  sync_target_ = noted_.size();
  sync_wake_.notify_one();
}

// The syncer thread: a pass over the notes asked for, or over a batch of new ones, until the flush
// stops it. What was asked for before the flush is finished first: it is the flush's own work.
void WriteBackSet::sync_requested() {
  for (;;) {
    std::vector<size_t> indices;
    std::vector<std::string> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      sync_wake_.wait(lock, [this] {
        return sync_cursor_ < sync_target_ || noted_.size() - sync_cursor_ >= kAheadBatch ||
               !syncing_;
      });
      const size_t end = syncing_ ? noted_.size() : sync_target_;
      if (sync_cursor_ >= end) return;
      for (; sync_cursor_ < end; ++sync_cursor_) {
        indices.push_back(sync_cursor_);
        batch.push_back(noted_[sync_cursor_].path);
      }
    }
    sync_ahead(indices, batch);
  }
}

// What the flush does for files, for the notes given: every file's pages written and waited for,
// then a data sync of each, keeping the status of what was synced. Files are opened by
// their noted path: one not there yet (still to be renamed into place) or that fails is left to
// the flush, and a file renamed over a synced one later is synced again by it (`paths_to_sync`).
void WriteBackSet::sync_ahead(const std::vector<size_t>& indices,
                              const std::vector<std::string>& paths) {
  (void)sync_all(paths, Sync::kFileData, kAheadThreads);
  std::vector<struct stat> synced;
  (void)sync_all(paths, Sync::kFile, kAheadThreads, &synced);
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < indices.size(); ++i) {
    if (synced[i].st_ino == 0) continue;
    Noted& noted = noted_[indices[i]];
    noted.synced = true;
    noted.file = FileIdentity::of(synced[i]);
  }
}

void WriteBackSet::stop_threads() {
  std::deque<Pending> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    starting_ = false;
    left.swap(queue_);
    wake_.notify_all();
  }
  starter_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    syncing_ = false;
    sync_wake_.notify_all();
  }
  // A pass under way is the flush's own work: it is finished, not dropped.
  syncer_.join();  // what is left in the queue closes with `left`
}

std::vector<std::string> WriteBackSet::paths() const {
  std::vector<std::string> copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    copy.reserve(noted_.size());
    for (const Noted& n : noted_) copy.push_back(n.path);
  }
  std::sort(copy.begin(), copy.end());
  copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
  return copy;
}

std::vector<std::string> WriteBackSet::paths_to_sync() const {
  std::vector<Noted> notes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    notes = noted_;
  }
  // The latest note of each path decides: sorted by path, later notes after earlier ones.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const Noted& a, const Noted& b) { return a.path < b.path; });
  std::vector<std::string> out;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i + 1 < notes.size() && notes[i + 1].path == notes[i].path) continue;
    const Noted& latest = notes[i];
    struct stat st;
    const bool unchanged = latest.synced && ::lstat(latest.path.c_str(), &st) == 0 &&
                           FileIdentity::of(st) == latest.file;
    if (!unchanged) out.push_back(latest.path);
  }
  return out;
}

Status WriteBackSet::flush(size_t threads) {
  // What is still queued is written by the data syncs themselves.
  stop_threads();
  const std::vector<std::string> files = paths_to_sync();
  const std::vector<std::string> folders = folders_above(paths());

  // Files first: a folder's fsync then also covers the names of files that were renamed into it.
  // First the data alone, every file's pages written and waited for (no journal commit yet),
  // then a data sync of each, which now mostly finds its metadata in one shared journal commit:
  // far fewer commits than syncing each file while others still have pages to write.
  if (Status s = sync_all(files, Sync::kFileData, threads); !s) return s;
  if (Status s = sync_all(files, Sync::kFile, threads); !s) return s;
  return sync_all(folders, Sync::kFolder, threads);
}

}  // namespace veltrin
