// What the download engine itself needs beside core/file_io.h: the mode of the files it creates
// (0666 before the umask), the block writer of a streamed body, and its small key files. Any
// thread; no shared state (a full disk that tests stand in comes through platform/disk_space.h).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_io.h"
#include "core/io_error.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "platform/disk_space.h"

namespace veltrin {

// Makes `path`, one of a download's own scratch files (a part file, their key, the one stream's or
// the joined file before its rename), afresh for writing: whatever stands at the name goes first
// and the file is opened without following a link, so nothing planted there is ever written
// through. A folder at the name stays and fails the open.
Result<UniqueFd> create_scratch_file(const std::filesystem::path& path);

// Gathers the pieces of a body into one block of fixed size, allocated once, and writes the block
// whole each time it fills (and on `flush`), so a stream costs one write per block whatever
// size its pieces come in. `on_write(n)` runs after each block of n bytes reached the file. Each
// write first meets the disk's write fault (`disk_write_fault`), none on the real disk.
// One thread at a time.
class BlockWriter {
 public:
  // The block is not cleared: its pages are touched only as far as a body fills it.
  explicit BlockWriter(size_t block) : buf_(new char[block]), size_(block) {}

  // Drops what is buffered (a new attempt starts).
  void discard() { used_ = 0; }

  // False with errno set when a write failed.
  template <typename OnWrite>
  bool feed(int fd, std::string_view chunk, OnWrite&& on_write) {
    while (!chunk.empty()) {
      const size_t k = std::min(chunk.size(), size_ - used_);
      std::memcpy(buf_.get() + used_, chunk.data(), k);
      used_ += k;
      chunk.remove_prefix(k);
      if (used_ == size_ && !flush(fd, on_write)) return false;
    }
    return true;
  }

  template <typename OnWrite>
  bool flush(int fd, OnWrite&& on_write) {
    if (used_ == 0) return true;
    if (const int fault = disk_write_fault(fd, used_); fault != 0) {
      errno = fault;
      return false;
    }
    if (!write_all(fd, buf_.get(), used_)) return false;
    const size_t n = used_;
    used_ = 0;
    on_write(n);
    return true;
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t used_ = 0;
};

// Writes a whole small file, not noted for a write-back set (a throwaway the engine may lose).
Status write_small_file(const std::filesystem::path& path, std::string_view content);

}  // namespace veltrin
