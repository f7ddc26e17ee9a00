// RarReader: reads the members of a single-volume RAR archive in order, for pack extraction.
//
// Our own header scan (archive/rar_scan.h) decides the route before any library sees the file:
// RAR 2.0-4.x (solid included) goes to libunarr, RAR5 to libarchive; RAR 1.5 compression,
// encryption of any kind and multi-volume archives are refused at `open` with a clear text.
// Members, names and folder flags come from the scan (unarr reports no folders and mis-decodes
// raw UTF-8 names), and each member's size and CRC-32 are checked here as its data streams,
// because libarchive lets some corrupt or short members through as success. A symbolic link is
// an ordinary file holding its stored data.
//
// Use: `header(i)` for i = 0, 1, ... in order, then `skip()` or `read()` until it returns 0.
// Errors carry a short Russian phrase in `Error::message` (the caller adds its own prefix) and the
// reader's or library's own words in `Error::detail`, for the log.
// unarr writes its own notes to stderr (skipped folders, checksum failures); its API cannot
// silence them. One thread at a time per reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "archive/rar_scan.h"
#include "core/result.h"

namespace veltrin {

struct RarMember {
  std::string name;  // UTF-8, "/" separators
  bool is_dir = false;
  uint64_t size = 0;
  std::optional<uint32_t> crc32;  // absent only where the archive stores none (RAR5)
};

class RarReader {
 public:
  static Result<std::unique_ptr<RarReader>> open(const std::filesystem::path& path);
  virtual ~RarReader() = default;

  // File and folder members, in archive order.
  virtual size_t member_count() const = 0;
  // Moves to member i (skipping the data of the members before it) and describes it.
  virtual Result<RarMember> header(size_t i) = 0;
  // Passes over the current member's data.
  virtual Status skip() = 0;
  // Up to `n` bytes of the current member's data; 0 at its end. The read that ends the member
  // fails when the data is shorter or longer than the header says or its CRC-32 differs.
  virtual Result<size_t> read(char* buf, size_t n) = 0;

  const RarScan& scan() const { return scan_; }

 protected:
  explicit RarReader(RarScan scan) : scan_(std::move(scan)) {}
  RarScan scan_;
};

// Fine when an archive described by `scan` can be read here; else why not, in the player's words.
Status check_rar_support(const RarScan& scan);

}  // namespace veltrin
