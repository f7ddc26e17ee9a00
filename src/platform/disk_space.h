// The launcher's one view of the disk: how many bytes and files a file system can still take, for
// work that must know whether its output fits (the downloads' room checks, the extraction's), and
// the fault a streamed body's writes meet before they are made.
//
// Production asks the file system (statvfs) and lets every write through, its own failures
// reported by the write itself. Tests install another disk for the lifetime of one
// `ScopedDiskForTests` (tests/support/fake_disk.h has a disk of a chosen size that fills as the
// downloads write, and answers that are set by hand), so a full disk needs no small file system.
// Every function here may be called from any thread; a scoped disk must be installed and removed
// while no other thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace veltrin {

// What an unprivileged process may still create on a file system.
struct FreeDisk {
  uint64_t bytes = 0;  // available blocks times the fragment size
  // Files and folders (free inodes, f_favail); the largest value when the file system keeps no
  // count of them (f_files 0).
  uint64_t files = 0;
  // The unit the file system spends its room in (the fragment size, else the block size): every
  // file takes whole blocks, at least one, and so does every folder.
  uint64_t block = 4096;
};

// What a file of `bytes` bytes (0: an empty file, or a folder) spends on a file system of
// `block`-byte blocks: whole blocks, at least one. Saturates.
uint64_t block_cost(uint64_t bytes, uint64_t block);

class DiskSpace {
 public:
  virtual ~DiskSpace() = default;
  // The room left on the file system that holds `path` (or, when `path` does not exist yet, its
  // nearest existing parent); none when it cannot be found out.
  virtual std::optional<FreeDisk> free(const std::filesystem::path& path) = 0;
  // The errno a write of `n` bytes to `fd` fails with before it is made, or 0 to make it.
  virtual int write_fault(int fd, size_t n) {
    (void)fd;
    (void)n;
    return 0;
  }
};

// The installed disk's answers.
std::optional<FreeDisk> free_disk(const std::filesystem::path& path);
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& path);  // its `bytes`
int disk_write_fault(int fd, size_t n);

// The file system's own answer (statvfs), whichever disk is installed.
std::optional<FreeDisk> system_free_disk(const std::filesystem::path& path);

// Installs `disk` until destroyed, then restores the one before it. Tests only.
class ScopedDiskForTests {
 public:
  explicit ScopedDiskForTests(DiskSpace& disk);
  ~ScopedDiskForTests();
  ScopedDiskForTests(const ScopedDiskForTests&) = delete;
  ScopedDiskForTests& operator=(const ScopedDiskForTests&) = delete;

 private:
  DiskSpace* previous_;
};

}  // namespace veltrin
