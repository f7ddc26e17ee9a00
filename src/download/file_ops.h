// Small POSIX file helpers of the download engine: files created with mode 0666 (before the
// umask), complete writes, and quiet removal. Any thread; no shared state.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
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

namespace veltrin {

inline constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC;

// Gathers the pieces of a body into one block of fixed size, allocated once, and writes the block
// whole each time it fills (and on `flush`), so a stream costs one write per block whatever
// size its pieces come in. `on_write(n)` runs after each block of n bytes reached the file.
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

// read(2) retried on EINTR.
ssize_t read_some(int fd, char* buf, size_t n);

// Copies the rest of `in` to the end of `out`: in the kernel (copy_file_range) where the file
// system can, else through a buffer of ours; both advance the same offsets, so the fallback goes on
// where the kernel copy stopped. False with errno set when reading or writing failed.
bool copy_to_end(int in, int out);

// The size of a regular file (links followed); none for anything else or a missing file.
std::optional<uint64_t> regular_file_size(const std::filesystem::path& path);
void remove_quietly(const std::filesystem::path& path);

// Whole small files.
Result<std::string> read_small_file(const std::filesystem::path& path);
Status write_small_file(const std::filesystem::path& path, std::string_view content);

}  // namespace veltrin
