// FakeDisk: a disk for tests (platform/disk_space.h), installed for the lifetime of the object.
//
// It answers the room `set_free` last set (by default 1 TiB and a million files; none after
// `set_unknown`), and records every path it is asked about. With `fill_as_written`, the bytes the
// download engines' block writers write from then on are taken from that room, and a write that no
// longer fits fails with ENOSPC, as on a full file system (files removed give nothing back); the
// least room it had is kept. `fail_writes` may refuse writes before that, by descriptor. Any
// thread.
#pragma once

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
    room_ = FreeDisk{bytes, files};
    lowest_ = bytes;
  }
  void set_unknown() {
    std::lock_guard lock(mu_);
    room_.reset();
  }
  void fill_as_written() {
    std::lock_guard lock(mu_);
    fills_ = true;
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
    if (n > room_->bytes) return ENOSPC;
    room_->bytes -= n;
    if (room_->bytes < lowest_) lowest_ = room_->bytes;
    return 0;
  }

 private:
  mutable std::mutex mu_;
  std::optional<FreeDisk> room_ = FreeDisk{kPlenty, 1'000'000};
  uint64_t lowest_ = kPlenty;
  bool fills_ = false;
  std::function<int(int fd)> fault_;
  std::vector<std::filesystem::path> asked_;
  ScopedDiskForTests scoped_;
};

}  // namespace veltrin::testing
