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

}  // namespace veltrin
