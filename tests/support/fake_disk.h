// FakeDisk: a disk for tests (platform/disk_space.h), installed for the lifetime of the object.
//
// It answers the room `set_free` last set (by default 1 TiB and a million files, in blocks of
// 4 KiB or those `set_block` gives; none after `set_unknown`), and records every path it is asked
// about. With `fill_as_written`, the bytes the download engines' block writers write from then on
// are taken from that room, and a write that no longer fits fails with ENOSPC, as on a full file
// system (files removed give nothing back); the least room it had is kept. `fail_writes` may refuse
// writes before that, by descriptor. Any thread.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/disk_space.h"

namespace veltrin::testing {

class FakeDisk final : public DiskSpace {
 public:
  static constexpr uint64_t kPlenty = uint64_t{1} << 40;

  FakeDisk() : scoped_(*this) {}

  void set_free(uint64_t bytes, uint64_t files = 1'000'000) {
    std::lock_guard lock(mu_);
    room_ = FreeDisk{bytes, files, block_};
    lowest_ = bytes;
  }
  // The block the answers give from now on (a file system's fragment size).
  void set_block(uint64_t block) {
    std::lock_guard lock(mu_);
    block_ = block;
    if (room_) room_->block = block;
  }
  void set_unknown() {
    std::lock_guard lock(mu_);
    room_.reset();
  }
  void fill_as_written() {
    std::lock_guard lock(mu_);
    fills_ = true;
  }
  void fill_in_blocks() {
    std::lock_guard lock(mu_);
    fills_ = true;
    in_blocks_ = true;
  }
  // `fault(fd)`: the errno a write to `fd` fails with, or 0 to go on.
  void fail_writes(std::function<int(int fd)> fault) {
    std::lock_guard lock(mu_);
    fault_ = std::move(fault);
  }

  // The least free space any answer or write left since `set_free`.
  uint64_t lowest_free() const {
    std::lock_guard lock(mu_);
    return lowest_;
  }
  std::vector<std::filesystem::path> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

  std::optional<FreeDisk> free(const std::filesystem::path& path) override {
    std::lock_guard lock(mu_);
    asked_.push_back(path);
    return room_;
  }

  int write_fault(int fd, size_t n) override {
    std::lock_guard lock(mu_);
    if (fault_) {
      if (const int err = fault_(fd); err != 0) return err;
    }
    if (!fills_ || !room_) return 0;
    if (in_blocks_) n = added_blocks(fd, n, block_);
    if (n > room_->bytes) return ENOSPC;
    room_->bytes -= n;
    if (room_->bytes < lowest_) lowest_ = room_->bytes;
    return 0;
  }

 private:
  // The bytes of the whole blocks a write of `n` bytes at the end of `fd`'s file adds to it.
  static size_t added_blocks(int fd, size_t n, uint64_t block) {
    struct stat st {};
    const uint64_t size = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    const auto blocks = [block](uint64_t bytes) { return (bytes + block - 1) / block; };
    return size_t((blocks(size + n) - blocks(size)) * block);
  }

  mutable std::mutex mu_;
  uint64_t block_ = 4096;
  std::optional<FreeDisk> room_ = FreeDisk{kPlenty, 1'000'000, 4096};
  uint64_t lowest_ = kPlenty;
  bool fills_ = false;
  bool in_blocks_ = false;
  std::function<int(int fd)> fault_;
  std::vector<std::filesystem::path> asked_;
  ScopedDiskForTests scoped_;
};

}  // namespace veltrin::testing
