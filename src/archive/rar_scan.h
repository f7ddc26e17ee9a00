// RAR header scan: walks the block headers of a RAR 1.5-4.x or RAR5 archive, without any library,
// and reports what decides how (and whether) the archive can be read: its format, the lowest
// unpack version of its compressed members, encryption of members or headers, multi-volume flags,
// and every member's name, folder flag, size and CRC-32 as the headers give them.
//
// The input is hostile: every field is bounds-checked, header CRCs are verified, and nothing is
// allocated from a size that was not checked against the bytes that are really there. Header
// bytes are read through `RarByteSource`, so the scan works on a file (reading only headers) or
// on bytes in memory. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace veltrin {

enum class RarFormat { kRar4, kRar5 };

struct RarScanMember {
  std::string name;  // UTF-8, "/" separators (RAR4 "\" turned into "/")
  bool is_dir = false;
  bool is_symlink = false;
  bool encrypted = false;
  bool solid = false;         // continues the compression state of the member before it
  bool split = false;         // its data continues from or into another volume
  bool stored = true;         // not compressed
  bool size_unknown = false;  // RAR5: the header records no unpacked size
  uint64_t size = 0;          // unpacked size
  uint64_t packed_size = 0;
  std::optional<uint32_t> crc32;  // CRC-32 of the unpacked data, when the header holds one
  // RAR4: the header's UNP_VER (15 = RAR 1.5, 20, 26, 29, 36). RAR5: the compression-info version
  // (0 = RAR 5.0, 1 = RAR 7.0).
  int unpack_version = 0;
  int method = 0;              // RAR4: 0x30 (store) to 0x35; RAR5: 0 (store) to 5
  int rar5_dict_log2 = 0;      // RAR5 only: log2 of the dictionary size
  uint64_t header_offset = 0;  // where the member's block starts in the archive
};

struct RarScan {
  RarFormat format = RarFormat::kRar4;
  bool solid = false;              // archive flag
  bool multi_volume = false;       // volume flag, or a member split across volumes
  bool headers_encrypted = false;  // nothing after the archive header can be read
  bool any_encrypted = false;      // some member's data is encrypted
  // The lowest `unpack_version` over compressed (non-stored) files; none when all are stored.
  std::optional<int> lowest_unpack_version;
  std::vector<RarScanMember> members;  // file and folder members, in archive order
};

// Reads `size` bytes at `offset` into `out`; false when they are not all there.
class RarByteSource {
 public:
  virtual ~RarByteSource() = default;
  virtual uint64_t size() const = 0;
  virtual bool read_at(uint64_t offset, size_t size, char* out) = 0;
};

// The scan over any source. Fails with a short English text on a signature that is no RAR, a
// damaged or truncated header, or member data that runs past the end of the archive.
Result<RarScan> scan_rar(RarByteSource& source);
// The same over bytes in memory.
Result<RarScan> scan_rar_bytes(std::string_view bytes);

}  // namespace veltrin
