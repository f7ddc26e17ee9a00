// Durable installs without a long wait at the end. A writer calls `file_complete` as soon as a
// file it wrote is whole: the kernel starts writing that file's pages to disk at once (instead of
// keeping them dirty until its own write-back comes round, which can take minutes), and, while
// an install has a `WriteBackSet` open, the file's path is added to it. Before the install marks
// the pack ready it calls `WriteBackSet::flush`: a data sync of every file in the set and an
// fsync of every folder that holds one, many at a time. By then most pages are on disk, and the
// flush waits only for the install's own files, never for other programs' data on the same file
// system. Files written by other programs (tar, the Forge installer) are added afterwards with
// `tree_complete`.
//
// Only one set is open at a time (one install runs at a time); opening a second while one is open
// leaves the first one active. Any thread may call the free functions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"

namespace veltrin {

// `fd` holds the whole of the file that will be known by `path` (it may still be a temporary
// name, to be renamed to `path`). Starts the write-back of its pages and notes `path` in the open
// set. Never fails: a write-back that cannot start is left to the flush.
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
  // Opens the set: until it is destroyed, completed files are noted in it.
  WriteBackSet();
  ~WriteBackSet();
  WriteBackSet(const WriteBackSet&) = delete;
  WriteBackSet& operator=(const WriteBackSet&) = delete;

  // Makes every noted file and the folders that hold them durable (fdatasync, then fsync of each
  // folder), with up to `threads` at a time. A file that no longer exists is skipped (it was
  // replaced or removed on purpose); any other failure is returned with the file's path.
  Status flush(size_t threads = 8);

  // The distinct files noted so far, sorted.
  std::vector<std::string> paths() const;

  // Called through `file_complete`.
  void note(const std::filesystem::path& path);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;  // guarded by mu_; may hold repeats until the flush
  bool active_ = false;
};

}  // namespace veltrin
