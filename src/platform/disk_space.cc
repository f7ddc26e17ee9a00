/*
 * Tells how much room a file system has left and what a file costs in blocks. Queries go through
 * the atomic `g_disk`: an installed disk answers them, otherwise statvfs does and writes meet no
 * fault. A scoped disk swaps that pointer and later puts back the one it found, so nested scopes
 * must end in reverse order.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

namespace veltrin {
namespace {

// Null: the file system itself, and writes that meet no fault before they are made.
std::atomic<DiskSpace*> g_disk{nullptr};

}  // namespace

std::optional<FreeDisk> free_disk(const std::filesystem::path& path) {
  // The acquire load pairs with the release in the scope's exchange, so a thread that sees the
  // pointer also sees the disk object set up before it.
  DiskSpace* const disk = g_disk.load(std::memory_order_acquire);
  return disk != nullptr ? disk->free(path) : system_free_disk(path);
}

std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& path) {
  const std::optional<FreeDisk> free = free_disk(path);
  if (!free) return std::nullopt;
  return free->bytes;
}

int disk_write_fault(int fd, size_t n) {
  DiskSpace* const disk = g_disk.load(std::memory_order_acquire);
  return disk != nullptr ? disk->write_fault(fd, n) : 0;
}

std::optional<FreeDisk> system_free_disk(const std::filesystem::path& path) {
  std::filesystem::path probe = path.empty() ? std::filesystem::path(".") : path;
  for (;;) {
    struct statvfs st {};
    if (::statvfs(probe.c_str(), &st) == 0) {
      FreeDisk free;
      // statvfs counts f_bavail in units of f_frsize; f_bsize steps in only when that is 0.
      const uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
      const uint64_t blocks = st.f_bavail;
      if (block != 0 && blocks > std::numeric_limits<uint64_t>::max() / block) {
        free.bytes = std::numeric_limits<uint64_t>::max();
      } else {
        free.bytes = blocks * block;
      }
      if (block != 0) free.block = block;
      free.files = st.f_files == 0 ? std::numeric_limits<uint64_t>::max() : st.f_favail;
      return free;
    }
    // Only a missing path climbs to its parent: for /data/a/b with just /data present, the third
    // probe answers. Other errors, such as EACCES, end the search.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    std::filesystem::path parent = probe.parent_path();
    // The root is its own parent, so without this test the climb could loop forever.
    if (parent.empty() || parent == probe) return std::nullopt;
    probe = std::move(parent);
  }
}

uint64_t block_cost(uint64_t bytes, uint64_t block) {
  if (block <= 1) return std::max<uint64_t>(bytes, 1);
  // Rounds up by the remainder, since adding `block - 1` first could overflow. 4097 bytes in
  // 4096-byte blocks make 2 blocks.
  const uint64_t blocks = bytes / block + (bytes % block != 0 ? 1 : 0);
  if (blocks == 0) return block;
  return blocks > std::numeric_limits<uint64_t>::max() / block
             ? std::numeric_limits<uint64_t>::max()
             : blocks * block;
}

ScopedDiskForTests::ScopedDiskForTests(DiskSpace& disk)
    : previous_(g_disk.exchange(&disk, std::memory_order_acq_rel)) {}

ScopedDiskForTests::~ScopedDiskForTests() { g_disk.store(previous_, std::memory_order_release); }

}  // namespace veltrin
