// Durable installs without a long wait at the end. While an install has a `WriteBackSet` open, a
// writer calls `file_complete` as soon as a file it wrote is whole: the file's path is added to
// the set, and the set's own thread asks the kernel to start writing that file's pages to disk
// (instead of keeping them dirty until its own write-back comes round, which can take minutes).
// Outside an install these calls do nothing. Before the install marks the pack ready it calls
// `WriteBackSet::flush`: a data sync of every file in the set and an fsync of every folder that
// holds one, many at a time. By then most pages are on disk, and the flush waits only for the
// install's own files, never for other programs' data on the same file system. Files written by
// other programs (tar, the Forge installer) are added afterwards with `tree_complete`.
//
// Only one set is open at a time (one install runs at a time); opening a second while one is open
// leaves the first one active. Any thread may call the free functions.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/worker_group.h"

namespace veltrin {

// `fd` holds the whole of the file that will be known by `path` (it may still be a temporary
// name, to be renamed to `path`). Notes `path` in the open set and has the write-back of the
// file's pages started. Never fails: a write-back that cannot start is left to the flush.
void file_complete(int fd, const std::filesystem::path& path);

// The same for a file that is already closed (a file kept from an earlier run, or written by
// another program): notes `path`, and starts its write-back when it can be opened.
void file_complete(const std::filesystem::path& path);

// A file the install found whole and keeps (written by an earlier run that may not have reached
// the disk yet): notes `path` only.
void file_kept(const std::filesystem::path& path);

// `file_complete` for every regular file below `root` (links are not followed), or only for
// those directly in it.
void tree_complete(const std::filesystem::path& root);
void files_in_folder_complete(const std::filesystem::path& dir);

class WriteBackSet {
 public:
  // Opens the set: until it is destroyed, completed files are noted in it, and one thread of its
  // own starts their write-back.
  WriteBackSet();
  ~WriteBackSet();
  WriteBackSet(const WriteBackSet&) = delete;
  WriteBackSet& operator=(const WriteBackSet&) = delete;

  // Makes every noted file and the folders that hold them durable, with up to `threads` at a
  // time: each file's pages written and waited for, then an fdatasync of each (its metadata, in
  // as few journal commits as possible), then an fsync of each folder. A file that no longer exists
  // is skipped (it was replaced or removed on purpose); any other failure is returned with the
  // file's path. No write-back is started for files completed after it.
  Status flush(size_t threads = 8);

  // The distinct files noted so far, sorted.
  std::vector<std::string> paths() const;

  // Called through `file_kept` and `file_complete` (fd -1: open `path` to start its write-back).
  void note(const std::filesystem::path& path);
  void completed(int fd, const std::filesystem::path& path);

 private:
  struct Pending {
    int fd = -1;       // a duplicate of the writer's descriptor, or -1
    std::string path;  // opened by the starter when there is no descriptor
  };
  void start_write_backs();
  void stop_starting();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::string> paths_;  // guarded by mu_; may hold repeats until the flush
  std::deque<Pending> queue_;       // guarded by mu_
  bool starting_ = false;           // guarded by mu_: the starter thread runs
  bool active_ = false;
  WorkerGroup starter_;
};

}  // namespace veltrin
