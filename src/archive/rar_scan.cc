/*
 * Walks the headers of a RAR archive without unpacking anything and lists its members along with
 * archive-wide facts such as solid, multi-volume or encrypted. scan_rar picks scan_rar4 or
 * scan_rar5 by signature; both loop over blocks, check lengths against what is left of the source,
 * verify the header CRC where it applies, and jump over the packed data to the next block. Each
 * file header becomes a RarScanMember and goes through note_member, which also updates the
 * archive-wide flags. Bytes come through RarByteSource, so a file and a memory buffer are scanned
 * alike.
 */
#include "archive/rar_scan.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace veltrin {
namespace {

// The string literal adds a NUL of its own, so comparisons pass 7 or 8 explicitly instead of
// sizeof. The two signatures first differ at the seventh byte.
constexpr char kRar4Signature[] = "Rar!\x1a\x07\x00";           // 7 bytes
constexpr char kRar5Signature[] = "Rar!\x1a\x07\x01\x00";       // 8 bytes
constexpr uint64_t kRar5MaxHeader = uint64_t{2} * 1024 * 1024;  // the format's own limit

uint32_t crc32_of(const char* data, size_t n) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    // zlib takes a 32-bit length, so long input is fed in pieces of at most 1 GiB.
    uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), chunk);
    data += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

uint16_t le16(const char* p) {
  // The casts to uint8_t stop a byte such as 0xFF from being sign-extended where char is signed.
  // Bytes 34 12 give 0x1234.
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}

uint32_t le32(const char* p) {
  return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2)) << 16;
}

Error damaged_header(uint64_t offset) {
  return make_error("повреждён заголовок архива",
                    "rar: damaged archive header at offset " + std::to_string(offset));
}

Error truncated() { return make_error("архив обрезан", "rar: the archive is truncated"); }

// Holds a view, so the bytes must outlive the source.
class MemorySource : public RarByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool read_at(uint64_t offset, size_t n, char* out) override {
    // Compares n with the remaining room instead of adding it to offset, because that sum could
    // wrap.
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
    return true;
  }

 private:
  std::string_view bytes_;
};

// UTF-8 encoding of one code point; lone surrogates become U+FFFD.
void append_utf8(std::string& out, uint32_t cp) {
  // Values above U+10FFFF are replaced too, so the output is always valid UTF-8. In the three-byte
  // branch, U+20AC becomes E2 82 AC.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Strict check: decodes each sequence and refuses stray or missing continuation bytes, overlong
// forms, surrogates and values above U+10FFFF. Looseness here would make decode_oem_name keep raw
// bytes that are not UTF-8.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // The smallest code point each length may carry, indexed by length. C0 80 decodes to 0, which
    // is below 0x80, so it is refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Names stored without the Unicode flag: raw UTF-8 from Unix and macOS archivers when they are
// valid UTF-8, else the DOS code page 437 of old Windows archivers.
std::string decode_oem_name(std::string_view raw) {
  // The choice is made for the whole name: one invalid sequence sends all of its bytes through the
  // table.
  if (valid_utf8(raw)) return std::string(raw);
  static constexpr uint16_t kCp437High[128] = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
      0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
      0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
      0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
      0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
      0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
      0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
      0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
      0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
      0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
      0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
      0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
  std::string out;
  for (char ch : raw) {
    auto c = static_cast<uint8_t>(ch);
    // The table starts at byte 0x80, so 0x81 reads index 1 and gives U+00FC.
    append_utf8(out, c < 0x80 ? c : kCp437High[c - 0x80]);
  }
  return out;
}

// RAR 3.x names with the Unicode flag: the OEM name, a NUL, then the UTF-16 name packed against
// the OEM bytes. Without the NUL the whole field is UTF-8.
std::string decode_unicode_name(std::string_view field) {
  size_t nul = field.find('\0');
  if (nul == std::string_view::npos) return decode_oem_name(field);
  const auto* name = reinterpret_cast<const uint8_t*>(field.data());
  const size_t name_size = field.size();
  const uint8_t* enc = name + nul + 1;
  const size_t enc_size = name_size - nul - 1;
  std::vector<uint16_t> wide;
  size_t ep = 0;
  // The first packed byte is a high byte shared by codes 1 and 3 below.
  const unsigned high = enc_size > 0 ? enc[ep++] : 0;
  unsigned flags = 0;
  int flag_bits = 0;
  while (ep < enc_size) {
    // A flag byte carries four 2-bit codes, taken from the top bits down, and a new one is fetched
    // once they are used up.
    if (flag_bits == 0) {
      flags = enc[ep++];
      flag_bits = 8;
    }
    // Codes 0 and 1 take one byte, with a zero or the shared high byte; code 2 takes a full
    // little-endian unit; code 3 copies a run from the OEM name. The break on exhausted input
    // leaves just the switch, and the loop condition then ends the decoding.
    switch (flags >> 6 & 3) {
      case 0:
        if (ep >= enc_size) break;
        wide.push_back(enc[ep++]);
        break;
      case 1:
        if (ep >= enc_size) break;
        wide.push_back(static_cast<uint16_t>(enc[ep++] + (high << 8)));
        break;
      case 2:
        if (ep + 1 >= enc_size) break;
        wide.push_back(static_cast<uint16_t>(enc[ep] + (enc[ep + 1] << 8)));
        ep += 2;
        break;
      case 3: {
        if (ep >= enc_size) break;
        unsigned length = enc[ep++];
        // The low seven bits plus 2 give the run length, so 0x03 copies 5 characters unchanged.
        // 0x83 also covers 5, but adds the next byte to each, modulo 256, and puts the shared high
        // byte on top: 0x41 with correction 0x0F and high 0x04 yields 0x0450.
        if (length & 0x80) {
          if (ep >= enc_size) break;
          const unsigned correction = enc[ep++];
          // The output length doubles as the read position in the OEM name, so this bound keeps
          // name[] inside the field.
          for (length = (length & 0x7F) + 2; length > 0 && wide.size() < name_size; --length) {
            wide.push_back(
                static_cast<uint16_t>(((name[wide.size()] + correction) & 0xFF) + (high << 8)));
          }
        } else {
          for (length += 2; length > 0 && wide.size() < name_size; --length)
            wide.push_back(name[wide.size()]);
        }
        break;
      }
    }
    flags = (flags << 2) & 0xFF;
    flag_bits -= 2;
  }
  std::string out;
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t cp = wide[i];
    if (cp == 0) break;
    // Joins a surrogate pair: D83D DE00 becomes U+1F600. An unpaired half falls through to
    // append_utf8, which replaces it.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, cp);
  }
  return out;
}

void note_member(RarScan& scan, RarScanMember m) {
  if (m.encrypted) scan.any_encrypted = true;
  if (m.split) scan.multi_volume = true;
  // Folders and stored members need no unpacking, so they do not affect the lowest version.
  if (!m.is_dir && !m.stored &&
      (!scan.lowest_unpack_version || m.unpack_version < *scan.lowest_unpack_version)) {
    scan.lowest_unpack_version = m.unpack_version;
  }
  scan.members.push_back(std::move(m));
}

// --- RAR 1.5-4.x: fixed little-endian fields, 16-bit header CRCs -------------------------------

// Where a RAR 1.5-4.x file header sits and the sizes it gives.
struct Rar4Extent {
  uint64_t size;         // unpacked
  uint64_t packed_size;  // the data after the header
  uint64_t header_offset;
};

// The member a RAR 1.5-4.x file header `h` describes (its name field after the fixed part).
RarScanMember rar4_member(const char* h, uint16_t flags, uint16_t name_size, Rar4Extent extent) {
  // h must hold the fixed part plus name_size bytes; scan_rar4 checks this before calling. The
  // longer fixed part has the high halves of both sizes.
  const size_t fixed = (flags & 0x0100) ? 40 : 32;
  RarScanMember m;
  std::string_view field(h + fixed, name_size);
  m.name = (flags & 0x0200) ? decode_unicode_name(field) : decode_oem_name(field);
  std::replace(m.name.begin(), m.name.end(), '\\', '/');
  const auto host_os = static_cast<uint8_t>(h[15]);
  const uint32_t attr = le32(h + 28);
  // All three bits must be set for a folder; any other combination is a file.
  m.is_dir = (flags & 0x00E0) == 0x00E0;
  // The attributes are read as a Unix mode only for host 3, where 0xA000 in the type bits marks a
  // symbolic link.
  m.is_symlink = !m.is_dir && host_os == 3 && (attr & 0xF000) == 0xA000;
  m.encrypted = flags & 0x0004;
  m.solid = flags & 0x0010;
  m.split = flags & 0x0003;
  m.unpack_version = static_cast<uint8_t>(h[24]);
  m.method = static_cast<uint8_t>(h[25]);
  m.stored = m.method == 0x30;
  m.size = m.is_dir ? 0 : extent.size;
  m.packed_size = extent.packed_size;
  if (!m.is_dir) m.crc32 = le32(h + 16);
  m.header_offset = extent.header_offset;
  return m;
}

// Walks the blocks from just behind the 7-byte signature. Types not handled below are stepped over
// by their sizes, and running out of input exactly at a block boundary ends the scan normally,
// with or without an end block.
Result<RarScan> scan_rar4(RarByteSource& src) {
  RarScan scan;
  scan.format = RarFormat::kRar4;
  const uint64_t total = src.size();
  uint64_t pos = 7;
  std::string head;
  while (pos < total) {
    if (total - pos < 7) return truncated();
    char base[7];
    if (!src.read_at(pos, 7, base)) return truncated();
    const uint16_t head_crc = le16(base);
    const auto type = static_cast<uint8_t>(base[2]);
    const uint16_t flags = le16(base + 3);
    const uint16_t head_size = le16(base + 5);
    // The 7 bytes already read are part of the header, so a smaller size is impossible. The
    // minimum also guarantees that pos advances in each round.
    if (head_size < 7) return damaged_header(pos);
    if (head_size > total - pos) return truncated();
    head.resize(head_size);
    if (!src.read_at(pos, head_size, head.data())) return truncated();
    const char* h = head.data();
    // The CRC field is the first two bytes and is left out of its own sum; the low 16 bits of the
    // CRC-32 are compared.
    auto crc_ok = [&](size_t len) {
      return static_cast<uint16_t>(crc32_of(h + 2, len - 2) & 0xFFFF) == head_crc;
    };
    uint64_t data_size = 0;
    // This flag announces a 4-byte data length after the 7 common bytes, hence the minimum of 11.
    if (flags & 0x8000) {
      if (head_size < 11) return damaged_header(pos);
      data_size = le32(h + 7);
    }
    if (type == 0x73) {  // archive header
      // Old archives with an embedded comment cover only the fixed 13 bytes with the CRC.
      if (head_size < 13 || !(crc_ok(head_size) || crc_ok(13))) return damaged_header(pos);
      if (flags & 0x0001) scan.multi_volume = true;
      if (flags & 0x0008) scan.solid = true;
      if (flags & 0x0080) {
        scan.headers_encrypted = true;
        // What follows cannot be parsed as plain headers, so the scan ends successfully with the
        // flag set and leaves the refusal to check_rar_support.
        return scan;
      }
    } else if (type == 0x74 || type == 0x7A) {  // file, or a service block with the same layout
      if (head_size < 32) return damaged_header(pos);
      const bool large = flags & 0x0100;
      const size_t fixed = large ? 40 : 32;
      const uint16_t name_size = le16(h + 26);
      // Keeps the name, and the high size halves at 32 and 36, inside the buffer.
      if (head_size < fixed + name_size) return damaged_header(pos);
      data_size = le32(h + 7);
      uint64_t size = le32(h + 11);
      if (large) {
        // The high halves count units of 4 GiB: low 0 and high 1 mean 4294967296 bytes.
        data_size |= static_cast<uint64_t>(le32(h + 32)) << 32;
        size |= static_cast<uint64_t>(le32(h + 36)) << 32;
      }
      // A service block contributes nothing but its length, which the jump below needs.
      if (type == 0x74) {
        // Archivers up to 2.0 may embed a file comment that the CRC does not cover.
        if (!(flags & 0x0008) && !crc_ok(head_size)) return damaged_header(pos);
        note_member(scan, rar4_member(h, flags, name_size, {size, data_size, pos}));
      }
    } else if (type == 0x7B) {  // end of archive
      break;
    }
    const uint64_t next_data = pos + head_size;
    // Checked by subtraction before pos moves, so a huge size cannot wrap it back into the file or
    // carry it past the end.
    if (data_size > total - next_data) return truncated();
    pos = next_data + data_size;
  }
  return scan;
}

// --- RAR5: variable-length integers, CRC-32 over each header -------------------------------------

// A bounded reader over one header's bytes.
class Cursor {
 public:
  Cursor(const char* p, size_t n) : p_(p), n_(n) {}
  size_t left() const { return n_ - at_; }
  size_t at() const { return at_; }
  // Reads 7 bits per byte, lowest group first, while the top bit is set: AC 02 gives 0x2C + (2 <<
  // 7) = 300. A failed read may already have moved the cursor, so callers give up on the header.
  bool vint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (at_ >= n_) return false;
      const auto b = static_cast<uint8_t>(p_[at_++]);
      // The tenth byte lands at bit 63, so just its lowest bit fits in 64 bits.
      if (shift == 63 && (b & 0x7E) != 0) return false;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = le32(p_ + at_);
    at_ += 4;
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    if (left() < n) return false;
    // The view points into the header buffer and is valid while that buffer is unchanged.
    out = std::string_view(p_ + at_, n);
    at_ += n;
    return true;
  }

 private:
  const char* p_;
  size_t n_;
  size_t at_ = 0;
};

// The file header's fields after the common ones, and its extra records.
bool parse_rar5_file(Cursor c, size_t extra_start, RarScanMember& m) {
  // extra_start counts from the start of the header body, the same origin as c.at(). The cursor
  // arrives by value, so the caller's stays put. On false the member may be half filled and must
  // be dropped.
  uint64_t file_flags, size, attributes, comp, host_os, name_len;
  uint32_t ignored, crc;
  if (!c.vint(file_flags) || !c.vint(size) || !c.vint(attributes)) return false;
  // Read just to get past the field; its value is not used.
  if ((file_flags & 0x0002) && !c.u32(ignored)) return false;
  if ((file_flags & 0x0004)) {
    if (!c.u32(crc)) return false;
    m.crc32 = crc;
  }
  if (!c.vint(comp) || !c.vint(host_os) || !c.vint(name_len)) return false;
  std::string_view name;
  // The length is compared as 64 bits before it is narrowed to size_t.
  if (name_len > c.left() || !c.bytes(static_cast<size_t>(name_len), name)) return false;
  // Fields running into the extra area mean a malformed header; this also keeps the subtraction
  // for the gap below from wrapping.
  if (c.at() > extra_start) return false;
  m.name = std::string(name);
  m.is_dir = file_flags & 0x0001;
  m.size_unknown = !m.is_dir && (file_flags & 0x0008);
  m.size = m.is_dir ? 0 : size;
  // comp packs the version in bits 0-5, solid in bit 6, the method in bits 7-9 and the dictionary
  // in bits 10-14. 0x1580 gives version 0, not solid, method 3 and a dictionary of 2^22 bytes.
  m.unpack_version = static_cast<int>(comp & 0x3F);
  m.solid = comp & 0x40;
  m.method = static_cast<int>(comp >> 7 & 7);
  m.rar5_dict_log2 = 17 + static_cast<int>(comp >> 10 & 0x1F);
  m.stored = m.method == 0;
  if (m.is_dir) m.crc32.reset();
  // Extra area: records of (size, type, body).
  Cursor skip_to = c;
  std::string_view gap;
  if (!skip_to.bytes(extra_start - c.at(), gap)) return false;
  while (skip_to.left() > 0) {
    uint64_t rec_size, rec_type;
    // A record's size counts its type and body, so zero could not even hold the type.
    if (!skip_to.vint(rec_size) || rec_size == 0 || rec_size > skip_to.left()) return false;
    std::string_view rec;
    skip_to.bytes(static_cast<size_t>(rec_size), rec);
    // Each record gets its own cursor, so a record of another type, or one with unread fields, is
    // still passed over whole.
    Cursor r(rec.data(), rec.size());
    if (!r.vint(rec_type)) return false;
    if (rec_type == 0x01) m.encrypted = true;
    if (rec_type == 0x05) {
      uint64_t redirect;
      if (!r.vint(redirect)) return false;
      if (redirect >= 1 && redirect <= 3) m.is_symlink = true;
    }
  }
  return true;
}

Result<RarScan> scan_rar5(RarByteSource& src) {
  RarScan scan;
  scan.format = RarFormat::kRar5;
  const uint64_t total = src.size();
  uint64_t pos = 8;
  std::string head;
  while (pos < total) {
    // CRC32, then the header size as a vint of at most 3 bytes (headers stay under 2 MiB).
    char lead[7];
    // Seven bytes hold the CRC and the longest size field. Near the end of the file fewer may
    // remain, and 5 is the least that can hold both.
    const size_t lead_len = static_cast<size_t>(std::min<uint64_t>(7, total - pos));
    if (lead_len < 5 || !src.read_at(pos, lead_len, lead)) return truncated();
    Cursor lc(lead + 4, lead_len - 4);
    uint64_t head_size;
    // With all 7 bytes present, the size field runs past its 3 bytes and is malformed; with fewer,
    // the file simply ended inside it.
    if (!lc.vint(head_size)) return lead_len < 7 ? truncated() : damaged_header(pos);
    if (head_size == 0 || head_size > kRar5MaxHeader) return damaged_header(pos);
    // A one-byte size field saying 32 gives covered = 33, so the packed data starts at pos + 37,
    // after the 4 CRC bytes.
    const uint64_t covered = lc.at() + head_size;  // size field + header body
    if (covered > total - pos - 4) return truncated();
    head.resize(static_cast<size_t>(covered));
    if (!src.read_at(pos + 4, head.size(), head.data())) return truncated();
    if (crc32_of(head.data(), head.size()) != le32(lead)) return damaged_header(pos);
    Cursor c(head.data() + lc.at(), static_cast<size_t>(head_size));
    uint64_t type, flags, extra_size = 0, data_size = 0;
    if (!c.vint(type) || !c.vint(flags)) return damaged_header(pos);
    if ((flags & 0x0001) && !c.vint(extra_size)) return damaged_header(pos);
    if ((flags & 0x0002) && !c.vint(data_size)) return damaged_header(pos);
    // Makes the subtraction below sound and places the extra area after the fields read so far.
    if (extra_size > c.left()) return damaged_header(pos);
    const size_t extra_start = static_cast<size_t>(head_size - extra_size);
    if (type == 1) {  // archive header
      uint64_t archive_flags;
      if (!c.vint(archive_flags)) return damaged_header(pos);
      if (archive_flags & 0x0001) scan.multi_volume = true;
      if (archive_flags & 0x0004) scan.solid = true;
    } else if (type == 2) {  // file
      RarScanMember m;
      if (!parse_rar5_file(c, extra_start, m)) return damaged_header(pos);
      // The split bits are in the block's common flags, not in the file flags parse_rar5_file
      // reads.
      m.split = flags & 0x0018;
      m.packed_size = data_size;
      m.header_offset = pos;
      note_member(scan, std::move(m));
    } else if (type == 4) {  // archive encryption: every later header is encrypted
      scan.headers_encrypted = true;
      return scan;
    } else if (type == 5) {  // end of archive
      break;
    }
    const uint64_t data_at = pos + 4 + covered;
    if (data_size > total - data_at) return truncated();
    pos = data_at + data_size;
  }
  return scan;
}

}  // namespace

// The signature must sit at offset 0; an archive with other data in front is not recognised.
Result<RarScan> scan_rar(RarByteSource& source) {
  char sig[8] = {};
  const uint64_t total = source.size();
  if (total >= 8 && source.read_at(0, 8, sig) && std::memcmp(sig, kRar5Signature, 8) == 0)
    return scan_rar5(source);
  if (total >= 7 && source.read_at(0, 7, sig) && std::memcmp(sig, kRar4Signature, 7) == 0)
    return scan_rar4(source);
  return make_error("это не RAR-архив", "rar: not a RAR archive");
}

Result<RarScan> scan_rar_bytes(std::string_view bytes) {
  MemorySource source(bytes);
  return scan_rar(source);
}

}  // namespace veltrin
