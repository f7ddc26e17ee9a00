// File digests and the check of expected digests written in configuration and feeds.
//
// The file digests read the file front to back in 1 MiB blocks into one buffer per call and
// answer lower-case hex; any open or read failure (missing file, folder, no access, an
// interrupted read) gives none, without saying why. Pure functions; any thread. The digests
// block the calling thread for the whole read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

// Two lower-case hex digits per byte, the high half first.
std::string hex_encode(std::string_view bytes);

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);
std::optional<std::string> sha1_file_hex(const std::filesystem::path& path);

// The text trimmed and ASCII-lower-cased when it is then exactly `length` hex digits (64 for
// SHA-256, 40 for SHA-1); none otherwise. No repair: prefixes and separators are refused.
std::optional<std::string> normalize_hex_digest(std::string_view text, size_t length);

}  // namespace veltrin
