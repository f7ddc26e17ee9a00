// Durable installs without a long wait at the end. While an install has a `WriteBackSet` open, a
// writer calls `file_complete` as soon as a file it wrote is whole: the file's path is added to
// the set, and the set's own thread asks the kernel to start writing that file's pages to disk
// (instead of keeping them dirty until its own write-back comes round, which can take minutes).
// From a point the install picks (`sync_noted_files_now`), another thread of the set also syncs
// the noted files ahead, in batches, beside work that leaves the disk time (downloads, the Forge
// installer). Outside an install these calls do nothing. Before the install marks the pack ready
// it calls `WriteBackSet::flush`: a data sync of every noted file not synced ahead (or no longer
// the file that was), and an fsync of every folder that holds one, many at a time. By then little
// is left, and the flush waits only for the install's own files, never for other programs' data
// on the same file system. Files written by other programs (tar, the Forge installer) are added
// afterwards with `tree_complete`. A file whose durability guards nothing (the install's own
// mark of unsynced work) is left out with `leave_out_of_flush`.
//
// Only one set is open at a time (one install runs at a time); opening a second while one is open
// leaves the first one active. Any thread may call the free functions.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "core/worker_group.h"

namespace veltrin {

// `fd` holds the whole of the file that will be known by `path` (it may still be a temporary
// name, to be renamed to `path`). Notes `path` in the open set and has the write-back of the
// file's pages started. Never fails: a write-back that cannot start is left to the flush. The set
// keeps a duplicate of `fd` for its thread only while few are held (the process's descriptors
// are the writers' own); beyond that its thread opens `path` at its turn, and a file not renamed
// into place by then is left to the flush.
void file_complete(int fd, const std::filesystem::path& path);

// The same for a file that is already closed (a file kept from an earlier run, or written by
// another program): notes `path`, and starts its write-back when it can be opened.
void file_complete(const std::filesystem::path& path);

// A file the install found whole and keeps (written by an earlier run that may not have reached
// the disk yet): notes `path` only.
void file_kept(const std::filesystem::path& path);

// The open set syncs every file noted so far, as its flush would, on threads of its own, and from
// then on every 512 files noted more; returns at once. Its flush waits for a pass under way and
// then syncs only what is left.
void sync_noted_files_now();

// Notes of `path` in the open set are ignored from now on: its durability guards nothing the
// install vouches for (it is checked again before any later use, or thrown away).
void leave_out_of_flush(const std::filesystem::path& path);

// `file_complete` for every regular file below `root` (links are not followed), or only for
// those directly in it. `tree_complete` also notes every link below `root`, so the folder holding
// it is synced (the flush skips the link itself).
void tree_complete(const std::filesystem::path& root);
void files_in_folder_complete(const std::filesystem::path& dir);

// `file_kept` for every regular file and link below `root`: what an earlier run may have left
// without a flush, kept by this one.
void tree_kept(const std::filesystem::path& root);

// An fsync of the folder `dir` (links followed): the names made or removed in it reach the disk.
// A missing folder, or one the process may not open, is success (as in the flush).
Status sync_folder(const std::filesystem::path& dir);

// An empty mark file at `mark` made durable: created when missing (a link there is refused, never
// followed), synced, and so are its folder and the folder above it (which a fresh folder is a new
// name in). Error: the system's (`os_error`), for the caller to wrap.
Status create_mark_durably(const std::filesystem::path& mark);

// An fsync of the open file `fd`, whose content will be known by `path` (it may still have a
// temporary name, to be renamed to `path`). Error: the system's (`os_error`).
Status sync_file(int fd, const std::filesystem::path& path);

// The kinds of sync made here: a file's pages written and waited for, a data sync or fsync of a
// file, an fsync of a folder.
enum class SyncKind { kFileData, kFile, kFolder };

// Tests watch the order of an install's syncs: every sync made here (the flush, the syncs ahead,
// `sync_folder`, `sync_file`) that succeeded is reported to `watch` with its kind and the path it
// was made for, on the thread that made it, as soon as it returned. An empty function ends the
// reports. Set it while no sync runs.
using SyncWatch = std::function<void(SyncKind kind, const std::string& path)>;
void set_sync_watch(SyncWatch watch);

// Asks the kernel to start writing the dirty pages of the file open at `fd`, without waiting
// for them (sync_file_range with SYNC_FILE_RANGE_WRITE; it may still block while the device's
// queue is full).
void start_write_back(int fd);

class WriteBackSet {
 public:
  // Opens the set: until it is destroyed, completed files are noted in it, and one thread of its
  // own starts their write-back with `start`, one file at a time (tests pass a step that blocks,
  // as a busy disk does).
  explicit WriteBackSet(std::function<void(int fd)> start = start_write_back);
  ~WriteBackSet();
  WriteBackSet(const WriteBackSet&) = delete;
  WriteBackSet& operator=(const WriteBackSet&) = delete;

  // Makes every noted file and the folders that hold them durable, with up to `threads` at a
  // time: the files of `paths_to_sync`, each file's pages written and waited for, then an
  // fdatasync of each (its metadata, in as few journal commits as possible), then an fsync of
  // every folder above a noted file. A file that no longer exists is skipped (it was replaced or
  // removed on purpose), and so are a folder the process may not open (EACCES, EPERM: one above
  // the install's, which it did not make) and a link at a file's name (someone else's: the
  // install renames every file it writes into place); any other failure is returned as the
  // system's error (`os_error`) with the path as its detail. Nothing is started or synced ahead
  // for files completed after it.
  Status flush(size_t threads = 8);

  // The distinct files noted so far, sorted.
  std::vector<std::string> paths() const;
  // Those of them the flush syncs: all but the files whose latest note was synced ahead and that
  // are still the same, unchanged file at their path (device, inode, size and modification
  // time), so a file renamed over it since, or a note not synced ahead, is synced by the flush.
  std::vector<std::string> paths_to_sync() const;

  // Called through `sync_noted_files_now`, `file_kept`, `file_complete` and
  // `leave_out_of_flush` (fd -1: open `path` to start its write-back).
  void sync_now();
  void note(const std::filesystem::path& path);
  void completed(int fd, const std::filesystem::path& path);
  void leave_out(const std::filesystem::path& path);

 private:
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    time_t mtime_s = 0;
    long mtime_ns = 0;
    static FileIdentity of(const struct stat& st);
    bool operator==(const FileIdentity&) const = default;
  };
  struct Noted {
    std::string path;
    bool synced = false;  // synced ahead after this note
    FileIdentity file;    // the file that was synced
  };
  struct Pending {
    UniqueFd fd;       // a duplicate of the writer's descriptor, or none
    std::string path;  // opened by the starter when there is no descriptor
  };
  size_t add_note(const std::filesystem::path& path);  // with mu_ held; SIZE_MAX when left out
  void start_write_backs();
  void sync_requested();
  void sync_ahead(const std::vector<size_t>& indices, const std::vector<std::string>& paths);
  void stop_threads();

  mutable std::mutex mu_;
  std::condition_variable wake_;       // the starter's queue or the end
  std::condition_variable sync_wake_;  // a pass asked for, or the end
  std::vector<Noted> noted_;           // guarded by mu_; may hold repeats
  std::vector<std::string> left_out_;  // guarded by mu_
  std::deque<Pending> queue_;          // guarded by mu_
  size_t held_fds_ = 0;                // guarded by mu_: duplicates in queue_ or with the starter
  size_t sync_cursor_ = 0;             // guarded by mu_: notes before it were taken by a pass
  size_t sync_target_ = 0;             // guarded by mu_: notes before it are asked for
  bool syncing_ = false;               // guarded by mu_: the syncer thread runs
  bool syncer_started_ = false;        // guarded by mu_
  bool starting_ = false;              // guarded by mu_: the starter thread runs
  bool active_ = false;
  std::function<void(int fd)> start_;
  WorkerGroup starter_{"запись файлов на диск"};
  WorkerGroup syncer_{"запись файлов на диск"};
};

}  // namespace veltrin
