// Small POSIX file helpers of the download engine: files created with mode 0666 (before the
// umask), complete writes, and quiet removal. Any thread; no shared state.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

inline constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC;

// An open file descriptor that closes itself.
class FileHandle {
 public:
  FileHandle(const std::filesystem::path& path, int flags);
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int open_errno() const { return open_errno_; }
  // Closes now so that a failing close is seen; false with errno set.
  bool close();

 private:
  int fd_ = -1;
  int open_errno_ = 0;
};

// Writes all of `buf`; false with errno set.
bool write_all(int fd, const char* buf, size_t n);
// read(2) retried on EINTR.
ssize_t read_some(int fd, char* buf, size_t n);

// The size of a regular file (links followed); none for anything else or a missing file.
std::optional<uint64_t> regular_file_size(const std::filesystem::path& path);
void remove_quietly(const std::filesystem::path& path);

// Whole small files; "" when unreadable, false when the write failed.
std::string read_small_file(const std::filesystem::path& path);
bool write_small_file(const std::filesystem::path& path, std::string_view content);

// The operating system's text of an error number.
std::string errno_text(int err);

}  // namespace veltrin
