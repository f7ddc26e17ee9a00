// File digests and the check of expected digests written in configuration and feeds.
//
// The file digests read the file front to back in 128 KiB blocks and answer lower-case hex; any
// open or read failure (missing file, folder, no access, an interrupted read) gives none,
// without saying why. Any thread; they block the calling thread for the whole read. The blocks
// come from a small process-wide pool (twice the cores, 8 to 32 blocks), so many threads
// hashing at once wait for a block rather than each mapping memory of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {

// Two lower-case hex digits per byte, the high half first.
std::string hex_encode(std::string_view bytes);

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);
std::optional<std::string> sha1_file_hex(const std::filesystem::path& path);
// The same of a file already open, read from its current offset; the descriptor stays open.
std::optional<std::string> sha1_fd_hex(int fd);
// The same, read into the caller's `block` (sized to the read block when it is not): for a thread
// that hashes many files in a row and keeps its block warm in its own cache.
std::optional<std::string> sha1_fd_hex(int fd, std::vector<unsigned char>& block);

// A digest of bytes fed in pieces, for data hashed as it streams past (a download hashed while it
// is written gives the digest of the file it wrote). One thread at a time.
class DigestStream {
 public:
  enum class Kind { sha1, sha256 };
  explicit DigestStream(Kind kind);
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;

  void update(std::string_view bytes);
  // The digest in lower-case hex; none when the library failed. Ends the stream.
  std::optional<std::string> final_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

class Sha1Stream : public DigestStream {
 public:
  Sha1Stream() : DigestStream(Kind::sha1) {}
};

class Sha256Stream : public DigestStream {
 public:
  Sha256Stream() : DigestStream(Kind::sha256) {}
};

// The text trimmed and ASCII-lower-cased when it is then exactly `length` hex digits (64 for
// SHA-256, 40 for SHA-1); none otherwise. No repair: prefixes and separators are refused.
std::optional<std::string> normalize_hex_digest(std::string_view text, size_t length);

}  // namespace veltrin
