// ZipReader: our own reader of ZIP archives (pack archives, mod jars, native jars).
//
// `ZipReader::open` reads the end of central directory (ZIP64 records included) and parses the
// central directory once into an entry table with a hash index by exact name. `open_entry(i)`
// returns a `ZipEntryReader` that streams the entry's decompressed bytes and checks them at the
// end: the byte count must equal the declared uncompressed size (never more than that is handed
// out; data that goes on past it, or ends short of it, fails the final read) and the CRC-32 must
// match. LZMA data without an end marker simply stops at the declared size. Methods: stored (0),
// Deflate (8), Deflate64 (9, our own decoder), bzip2 (12), LZMA (14), Zstandard (93), XZ (95).
// Encrypted entries and other methods are refused when the entry is opened.
//
// Names are returned as stored, converted to UTF-8 (CP437 unless general-purpose flag bit 11 says
// UTF-8); they may hold "..", backslashes, drive letters, NUL or a leading "/": making them safe
// is the caller's job. Sizes and the CRC always come from the central directory, so entries
// written with data descriptors read like any other.
//
// Error texts (Error::message) are short Russian sentences naming the entry and the problem, e.g.
// "запись 'mods/a.jar': не совпадает CRC-32"; Error::detail holds technical detail for the log.
//
// Threads: the archive is read with pread on one descriptor, never with a shared file position.
// A `ZipReader` is immutable after `open`: any number of threads may call its const methods and
// open and stream different entries at once. Each `ZipEntryReader` belongs to one thread at a
// time. Entry readers keep the archive open by themselves, so they may outlive the `ZipReader`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace veltrin {

// Compression methods the reader knows by number.
enum ZipMethod : uint16_t {
  kZipStored = 0,
  kZipDeflate = 8,
  kZipDeflate64 = 9,
  kZipBzip2 = 12,
  kZipLzma = 14,
  kZipZstd = 93,
  kZipXz = 95,
};

// One entry of the central directory.
struct ZipEntry {
  std::string name;                // UTF-8, exactly as stored (not sanitised)
  bool is_dir = false;             // the stored name ends with "/" or "\"
  uint16_t method = 0;             // compression method number
  uint16_t flags = 0;              // general-purpose bit flags (bit 0: encrypted)
  uint64_t compressed_size = 0;    // bytes of entry data in the archive
  uint64_t uncompressed_size = 0;  // bytes the entry decompresses to
  uint32_t crc32 = 0;              // CRC-32 of the decompressed bytes
  uint64_t local_header_offset = 0;
};

namespace zip_detail {
struct Archive;
class Decoder;
}  // namespace zip_detail

// The decompressed bytes of one entry, as a stream. Move-only.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills up to `n` bytes of `buf` (n > 0) and returns how many; 0 means the entry ended and its
  // size and CRC-32 were correct. After an error the reader stays failed (every later call
  // returns the same error). Decompresses straight into `buf`; stored data is read into `buf`
  // without an intermediate copy. No allocation per call.
  Result<size_t> read(char* buf, size_t n);

  const ZipEntry& entry() const;

 private:
  friend class ZipReader;
  struct State;
  explicit ZipEntryReader(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// An open ZIP archive. Cheap to move; copies share the same open archive.
class ZipReader {
 public:
  // Opens the file and reads its central directory. Fails when the file cannot be opened or read,
  // has no end of central directory, or its central directory is damaged or points outside it.
  static Result<ZipReader> open(const std::filesystem::path& path);

  size_t entry_count() const;
  // Entry `i` (i < entry_count()), in central-directory order.
  const ZipEntry& entry(size_t i) const;
  // Index of the entry whose name is exactly `name` (the first one when the name repeats).
  std::optional<size_t> find(std::string_view name) const;

  // Reads entry `i`'s local header and returns a stream over its data. Fails for an encrypted
  // entry, an unknown method, a damaged local header or data outside the file.
  Result<ZipEntryReader> open_entry(size_t i) const;

 private:
  explicit ZipReader(std::shared_ptr<const zip_detail::Archive> a);
  std::shared_ptr<const zip_detail::Archive> a_;
};

// Reads entry `i` whole into a string (for small text entries such as a jar's metadata file).
// Fails like `ZipEntryReader::read`, and when the entry declares more than `max_bytes`.
Result<std::string> read_zip_entry(const ZipReader& zip, size_t i, size_t max_bytes);

}  // namespace veltrin
