// Free space of a file system, for work that must know beforehand whether its output fits.
// Any thread; no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace veltrin {

// Bytes an unprivileged process may still write on the file system that holds `path` (or, when
// `path` does not exist yet, its nearest existing parent): available blocks times the fragment
// size. None when it cannot be found out.
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& path);

// What an unprivileged process may still create on a file system.
struct FreeDisk {
  uint64_t bytes = 0;  // as `free_disk_bytes`
  // Files and folders (free inodes, f_favail); the largest value when the file system keeps no
  // count of them (f_files 0).
  uint64_t files = 0;
};

// Both at once, found as `free_disk_bytes` finds the file system. None when it cannot be found out.
std::optional<FreeDisk> free_disk(const std::filesystem::path& path);

}  // namespace veltrin
