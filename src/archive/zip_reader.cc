/*
 * Reads entries out of a ZIP archive through one open file descriptor. Opening finds the end
 * record in the file's tail, loads the central directory it points to, and builds an entry table
 * that the reader and its entry streams share. Opening an entry checks its local header and picks
 * a decoder; compressed methods pull their bytes through an Input of their own, using positioned
 * reads, so streams over one archive do not disturb each other. Reading caps output at the
 * declared size and checks length and CRC-32 on the call after the last byte, so content counts as
 * verified once a read with room has returned 0.
 */
#include "archive/zip_reader.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "archive/deflate64.h"
#include "core/io_error.h"
#include "core/unique_fd.h"

namespace veltrin {
namespace zip_detail {

// The open file and its parsed central directory; shared by the reader and its entry streams.
struct Archive {
  // Decoders keep the bare descriptor number, so the archive has to outlive them; each entry
  // stream holds a shared pointer for that.
  UniqueFd file;
  uint64_t size = 0;
  std::vector<ZipEntry> entries;
  // The views point into the strings held by `entries`, so that vector must not grow, shrink or be
  // reordered once the map is filled.
  std::unordered_map<std::string_view, size_t> by_name;  // views into `entries`' names
};

// One compression method's decoder over an entry's compressed bytes.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Writes 1..n bytes to `out` and returns their count, or 0 when the compressed stream has
  // ended. An error's message is the problem alone; the caller adds the entry's name.
  virtual Result<size_t> decode(char* out, size_t n) = 0;
};

}  // namespace zip_detail

namespace {

using zip_detail::Archive;
using zip_detail::Decoder;

// Signatures as le32 reads them from disk: the bytes 50 4B 05 06 give 0x06054b50.
constexpr uint32_t kEocdSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64EocdSig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
// These three sizes cover the fixed part of each record; names, extra fields and comments follow
// it.
constexpr size_t kEocdSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
// The comment length is a 16-bit field, which limits how far from the file's end the end record
// can start.
constexpr size_t kMaxComment = 65535;
constexpr size_t kInputBuffer = size_t{64} * 1024;
// The XZ decoder refuses streams that would need more memory than this (a 64 MiB dictionary,
// the largest that common tools write, fits).
constexpr uint64_t kXzMemLimit = 256u << 20;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The casts come before the shifts because a uint8_t promotes to signed int, where a top byte of
// 0x80 or more shifted by 24 would reach the sign bit.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// The player's phrase for a failed system call, the call and the system's text for the log; the
// kind and number kept for callers that act on them.
Error io_error(int err, std::string_view what) {
  // The order matters: the system's text has to be copied into `detail` before `message` is
  // overwritten with the player's phrase.
  Error e = os_error(err);
  e.detail = std::string(what) + ": " + e.message;
  e.message = describe_io_error(e);
  return e;
}

// Reads exactly n bytes at `off`; fewer means the file ended (an error too).
Status pread_full(int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    // pread may deliver fewer bytes than asked, so the loop advances buffer, count and offset
    // together until nothing is left. It does not move the descriptor's own position.
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return io_error(errno, "zip pread");
    }
    // Zero means end of file. Without this exit the loop would repeat the same read forever.
    if (r == 0)
      return make_error("архив обрезан", "zip: file ended at offset " + std::to_string(off));
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return ok_status();
}

Error damaged(std::string what) {
  return make_error("повреждён центральный каталог архива", "zip: " + std::move(what));
}

// Unicode code points for bytes 0x80 to 0xFF, indexed by the byte minus 0x80. None is above
// 0xFFFF, so three UTF-8 bytes are enough for each.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Bytes below 0x80 pass through unchanged, control characters included. Byte 0x80 maps to U+00C7
// and becomes C3 87; byte 0xB0 maps to U+2591 and becomes E2 96 91.
std::string cp437_to_utf8(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i]));
      continue;
    }
    const char16_t c = kCp437High[p[i] - 0x80];
    if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// Finds the end of central directory and returns the central directory's offset, size and
// entry count (ZIP64 values when the archive has them).
struct Directory {
  // Counted from the start of the file.
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t count = 0;
};

// On success the directory lies wholly before the end record, and its entry count fits its size.
// read_archive relies on both when it allocates.
Result<Directory> locate_directory(int fd, uint64_t file_size) {
  if (file_size < kEocdSize) return make_error("это не ZIP-архив", "zip: file too short");
  // At most 65535 + 22 = 65557 bytes: the longest possible comment plus the record itself. A
  // shorter file is read whole.
  const size_t tail_len =
      static_cast<size_t>(std::min<uint64_t>(file_size, kMaxComment + kEocdSize));
  std::vector<uint8_t> tail(tail_len);
  const uint64_t tail_off = file_size - tail_len;
  if (Status s = pread_full(fd, tail.data(), tail_len, tail_off); !s) return s.error();
  // Starts one past the last possible position because the loop condition decrements before the
  // body runs. When nothing matches, `pos` wraps around, so `found` has to be tested before `pos`
  // is used.
  size_t pos = tail_len - kEocdSize + 1;
  bool found = false;
  while (pos-- > 0) {
    // The signature bytes can also turn up inside a comment, so the record's own comment length
    // must fit in what remains. Searching backwards makes the match nearest the end win; bytes
    // after the comment are tolerated.
    if (le32(&tail[pos]) == kEocdSig && pos + kEocdSize + le16(&tail[pos + 20]) <= tail_len) {
      found = true;
      break;
    }
  }
  if (!found) return make_error("это не ZIP-архив", "zip: no end of central directory");
  const uint8_t* e = &tail[pos];
  const uint64_t eocd_off = tail_off + pos;
  // The initializers follow the field order of Directory (offset, size, count), which is the
  // reverse of their order in the record.
  Directory d{le32(e + 16), le32(e + 12), le16(e + 10)};

  // A ZIP64 locator sits right before the classic record.
  if (eocd_off >= 20) {
    uint8_t loc[20];
    // Read separately because the tail buffer may begin after the locator, for example when the
    // comment has its maximum length.
    if (Status s = pread_full(fd, loc, sizeof loc, eocd_off - 20); !s) return s.error();
    if (le32(loc) == kZip64LocatorSig) {
      const uint64_t rec_off = le64(loc + 8);
      // The first test keeps the subtraction in the second from wrapping. The record's 56 fixed
      // bytes must end at or before the locator.
      if (rec_off > eocd_off - 20 || eocd_off - 20 - rec_off < 56) {
        return damaged("ZIP64 end of central directory outside the file");
      }
      uint8_t rec[56];
      if (Status s = pread_full(fd, rec, sizeof rec, rec_off); !s) return s.error();
      if (le32(rec) != kZip64EocdSig) return damaged("bad ZIP64 end of central directory");
      // Once the ZIP64 record is found, all three values come from it, whether or not the classic
      // fields hold their overflow markers.
      d.count = le64(rec + 32);
      d.size = le64(rec + 40);
      d.offset = le64(rec + 48);
    }
  }
  // Written as a subtraction because offset + size could wrap with 64-bit values. With the end
  // record at 1000 and an offset of 900, a size of 100 passes and 101 fails.
  if (d.offset > eocd_off || d.size > eocd_off - d.offset) {
    return damaged("central directory outside the file (offset " + std::to_string(d.offset) +
                   ", size " + std::to_string(d.size) + ")");
  }
  // Every entry takes at least 46 bytes, so a 460-byte directory can hold at most 10. This bounds
  // the later reserve by the real file size.
  if (d.count > d.size / kCentralSize) {
    return damaged("entry count " + std::to_string(d.count) + " does not fit the directory");
  }
  return d;
}

// The ZIP64 extended information extra field: the 64-bit values of the fields whose 32-bit
// slot holds 0xFFFFFFFF, in this order.
bool apply_zip64_extra(const uint8_t* p, size_t n, ZipEntry& e, bool usize64, bool csize64,
                       bool offset64) {
  // Walks the extra field as records of a 2-byte id, a 2-byte length and the data. Fewer than 4
  // bytes left at the end are ignored.
  while (n >= 4) {
    const uint16_t id = le16(p);
    const uint16_t len = le16(p + 2);
    if (len > n - 4) return false;
    if (id == 0x0001) {
      const uint8_t* q = p + 4;
      size_t left = len;
      // Takes the next 8-byte value from the record, or fails when the record is too short for it.
      auto next = [&](uint64_t& v) {
        if (left < 8) return false;
        v = le64(q);
        q += 8;
        left -= 8;
        return true;
      };
      // Only the flagged fields are present, packed without gaps. If the offset alone overflowed,
      // the record's first 8 bytes are the offset, not a size.
      if (usize64 && !next(e.uncompressed_size)) return false;
      if (csize64 && !next(e.compressed_size)) return false;
      if (offset64 && !next(e.local_header_offset)) return false;
      // The first ZIP64 record decides; records after it are not looked at.
      return true;
    }
    p += 4 + len;
    n -= 4 + len;
  }
  // Having no ZIP64 record is fine unless a 32-bit slot said that its value is there.
  return !(usize64 || csize64 || offset64);
}

// Loads the whole central directory into memory, then parses it front to back. One bad header
// fails the whole open, so no partial entry list gets out.
Result<std::shared_ptr<Archive>> read_archive(const std::filesystem::path& path) {
  auto a = std::make_shared<Archive>();
  a->file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!a->file) return io_error(errno, "zip open " + path.string());
  struct stat st {};
  if (::fstat(a->file.get(), &st) != 0) return io_error(errno, "zip fstat " + path.string());
  // Taken once at open; the range checks in open_entry compare against this value.
  a->size = static_cast<uint64_t>(st.st_size);

  Result<Directory> dir = locate_directory(a->file.get(), a->size);
  if (!dir) return dir.error();
  // locate_directory has checked this size against the file, so the buffer cannot be larger than
  // the archive.
  std::vector<uint8_t> cd(static_cast<size_t>(dir->size));
  if (Status s = pread_full(a->file.get(), cd.data(), cd.size(), dir->offset); !s) return s.error();

  a->entries.reserve(static_cast<size_t>(dir->count));
  size_t pos = 0;
  for (uint64_t i = 0; i < dir->count; ++i) {
    // `pos` advances only by lengths already checked against the buffer, so the subtraction cannot
    // wrap. The size test comes first to keep the signature read in bounds.
    if (cd.size() - pos < kCentralSize || le32(&cd[pos]) != kCentralSig) {
      return damaged("entry " + std::to_string(i) + ": no central header at " +
                     std::to_string(pos));
    }
    const uint8_t* h = &cd[pos];
    const size_t name_len = le16(h + 28);
    const size_t extra_len = le16(h + 30);
    const size_t comment_len = le16(h + 32);
    // The three lengths are 16-bit values, so their sum is at most 196605 and cannot overflow.
    if (cd.size() - pos - kCentralSize < name_len + extra_len + comment_len) {
      return damaged("entry " + std::to_string(i) + ": header runs past the directory");
    }
    ZipEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    e.local_header_offset = le32(h + 42);
    const uint8_t* name = h + kCentralSize;
    // Flag bit 11 marks the name as UTF-8, and its bytes are then taken as they stand. Without the
    // flag the name is converted from code page 437.
    if (e.flags & (1u << 11)) {
      e.name.assign(reinterpret_cast<const char*>(name), name_len);
    } else {
      e.name = cp437_to_utf8(name, name_len);
    }
    // Looks at the raw last byte and accepts either separator, so "dir/" and "dir\" both count as
    // folders.
    e.is_dir = name_len > 0 && (name[name_len - 1] == '/' || name[name_len - 1] == '\\');
    // The three comparisons are evaluated before the call, which matters because the call
    // overwrites the very fields they test.
    if (!apply_zip64_extra(name + name_len, extra_len, e, e.uncompressed_size == 0xFFFFFFFFu,
                           e.compressed_size == 0xFFFFFFFFu,
                           e.local_header_offset == 0xFFFFFFFFu)) {
      return damaged("entry " + std::to_string(i) + ": bad ZIP64 extra field");
    }
    a->entries.push_back(std::move(e));
    pos += kCentralSize + name_len + extra_len + comment_len;
  }
  a->by_name.reserve(a->entries.size());
  // Filled only after the vector is complete, since a reallocation would leave the views dangling.
  // emplace keeps the existing key, so for a name used by entries 2 and 5, find returns 2.
  for (size_t i = 0; i < a->entries.size(); ++i) a->by_name.emplace(a->entries[i].name, i);
  return a;
}

// The compressed bytes of one entry, read through a buffer of its own.
class Input {
 public:
  // The buffer matches small entries and stops at 64 KiB for large ones; an empty entry still gets
  // one byte. The descriptor is borrowed, not owned.
  Input(int fd, uint64_t offset, uint64_t length)
      : fd_(fd),
        off_(offset),
        left_(length),
        buf_(static_cast<size_t>(std::clamp<uint64_t>(length, 1, kInputBuffer))) {}

  // Next chunk: false at the end of the compressed bytes.
  Result<bool> refill() {
    // A refill overwrites the buffer, so callers do it only when `avail_` is 0. At the end,
    // `data_` and `avail_` stay as they were.
    if (left_ == 0) return false;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, buf_.size()));
    if (Status s = pread_full(fd_, buf_.data(), n, off_); !s) return s.error();
    off_ += n;
    left_ -= n;
    data_ = buf_.data();
    avail_ = n;
    return true;
  }
  // Copies exactly n header bytes (they may straddle chunks).
  Status read_exact(uint8_t* out, size_t n) {
    while (n > 0) {
      // An empty buffer means the next chunk is needed. Only a refill that finds no bytes left
      // makes the header truncated.
      if (avail_ == 0) {
        Result<bool> r = refill();
        if (!r) return r.error();
        if (!*r) return make_error("сжатые данные обрываются", "zip: method header cut short");
      }
      const size_t k = std::min(n, avail_);
      std::memcpy(out, data_, k);
      out += k;
      n -= k;
      data_ += k;
      avail_ -= k;
    }
    return ok_status();
  }
  // Separates an entry with no input left from a buffer that is merely empty between chunks.
  // Decoders use it to recognise truncation.
  bool exhausted() const { return avail_ == 0 && left_ == 0; }

  // Unread part of the buffer; decoders advance both fields by what their library consumed. Moving
  // an Input keeps this pointer valid because the vector's storage moves along, while a copy would
  // still point into the source's buffer.
  const uint8_t* data_ = nullptr;
  size_t avail_ = 0;

 private:
  int fd_;
  uint64_t off_;
  uint64_t left_;
  std::vector<uint8_t> buf_;
};

// For streams the codec rejects; cut_short is for streams that stop while the codec still wants
// input.
Error corrupt(std::string_view method, std::string detail) {
  return make_error("сжатые данные повреждены",
                    "zip " + std::string(method) + ": " + std::move(detail));
}
Error cut_short(std::string_view method) {
  return make_error("сжатые данные обрываются",
                    "zip " + std::string(method) + ": compressed data ended early");
}

// Stored data goes straight from the file into the caller's buffer.
class StoredDecoder final : public Decoder {
 public:
  StoredDecoder(int fd, uint64_t offset, uint64_t length) : fd_(fd), off_(offset), left_(length) {}
  Result<size_t> decode(char* out, size_t n) override {
    // Once everything has been handed out this gives 0, which is the decoder's end signal.
    n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    if (n == 0) return size_t{0};
    if (Status s = pread_full(fd_, out, n, off_); !s) return s.error();
    off_ += n;
    left_ -= n;
    return n;
  }

 private:
  int fd_;
  uint64_t off_;
  uint64_t left_;
};

// decode repeats refill and inflate until there is output, the stream ends or an error occurs,
// because one step may consume input without producing a byte. Returning 0 too early would look
// like the end of the stream. The bzip2 and LZMA decoders use the same loop.
class DeflateDecoder final : public Decoder {
 public:
  // Negative window bits select raw deflate without a zlib header, with a 32 KiB window. zlib's
  // state points back at `z_`, so the object must not move after this; open_entry builds it in
  // place on the heap.
  explicit DeflateDecoder(Input in) : in_(std::move(in)) { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~DeflateDecoder() override {
    if (ok_) inflateEnd(&z_);
  }
  Result<size_t> decode(char* out, size_t n) override {
    if (!ok_) return make_error("не хватило памяти", "zip deflate: inflateInit2 failed");
    if (ended_) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(out);
    // zlib counts in 32 bits, so a huge request is cut to 1 GiB instead of being truncated by the
    // cast. Callers accept short counts.
    z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    const uInt want = z_.avail_out;
    for (;;) {
      if (in_.avail_ == 0) {
        // A result of false is not yet an error: zlib may still hold output or finish without more
        // input. Truncation is decided after the inflate call.
        Result<bool> r = in_.refill();
        if (!r) return r.error();
      }
      z_.next_in = const_cast<Bytef*>(in_.data_);
      z_.avail_in = static_cast<uInt>(in_.avail_);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // The output can fill up before the input is used, so the unread rest is kept for the next
      // call.
      in_.data_ = z_.next_in;
      in_.avail_ = z_.avail_in;
      const size_t got = want - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return got;
      }
      // Z_BUF_ERROR only says that no progress was possible; the checks below decide whether that
      // means more input or a cut stream.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return corrupt("deflate", z_.msg != nullptr ? z_.msg : std::to_string(rc));
      }
      // Output comes before the truncation check, so bytes decoded from a cut stream are still
      // delivered and a later call reports the error.
      if (got > 0) return got;
      if (in_.exhausted()) return cut_short("deflate");
    }
  }

 private:
  Input in_;
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

// Here the decoder asks for input through a callback, which can report only a byte count. A read
// error is therefore parked in `read_error_` and picked up after decode returns.
class Deflate64Adapter final : public Decoder {
 public:
  // The decoder is given `this` as callback context, so the adapter has to stay at one address.
  explicit Deflate64Adapter(Input in) : in_(std::move(in)), d_(&Deflate64Adapter::pull, this) {}
  Result<size_t> decode(char* out, size_t n) override {
    size_t got = 0;
    const auto s = d_.decode(reinterpret_cast<uint8_t*>(out), n, &got);
    // Tested before the status, because to the decoder a failed read looks just like input that
    // ran out.
    if (read_error_) return *read_error_;
    switch (s) {
      case Deflate64Decoder::Status::kOk:
      case Deflate64Decoder::Status::kEnd:
        return got;
      case Deflate64Decoder::Status::kTruncated:
        return cut_short("deflate64");
      case Deflate64Decoder::Status::kBadData:
        break;
    }
    return corrupt("deflate64", "invalid stream");
  }

 private:
  // Hands over one whole chunk per call; 0 means no more input, either at the end or after a read
  // error.
  static size_t pull(void* ctx, const uint8_t** data) {
    auto* self = static_cast<Deflate64Adapter*>(ctx);
    if (self->read_error_) return 0;
    Result<bool> r = self->in_.refill();
    if (!r) {
      self->read_error_ = r.error();
      return 0;
    }
    if (!*r) return 0;
    *data = self->in_.data_;
    const size_t n = self->in_.avail_;
    // The chunk now belongs to the decoder, so it is marked as used. Its bytes stay in place until
    // the next pull refills the buffer.
    self->in_.avail_ = 0;
    return n;
  }
  Input in_;
  std::optional<Error> read_error_;
  Deflate64Decoder d_;
};

class Bzip2Decoder final : public Decoder {
 public:
  explicit Bzip2Decoder(Input in) : in_(std::move(in)) {
    // The zeroed `bz_` selects the library's default allocator; the two zeros mean no diagnostics
    // and the faster, more memory-hungry algorithm.
    ok_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
  }
  ~Bzip2Decoder() override {
    if (ok_) BZ2_bzDecompressEnd(&bz_);
  }
  Result<size_t> decode(char* out, size_t n) override {
    if (!ok_) return make_error("не хватило памяти", "zip bzip2: init failed");
    if (ended_) return size_t{0};
    bz_.next_out = out;
    bz_.avail_out = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
    const unsigned want = bz_.avail_out;
    for (;;) {
      if (in_.avail_ == 0) {
        Result<bool> r = in_.refill();
        if (!r) return r.error();
      }
      bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data_));
      bz_.avail_in = static_cast<unsigned>(in_.avail_);
      const int rc = BZ2_bzDecompress(&bz_);
      in_.avail_ = bz_.avail_in;
      in_.data_ = reinterpret_cast<const uint8_t*>(bz_.next_in);
      const size_t got = want - bz_.avail_out;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        return got;
      }
      // BZ2_bzDecompress returns BZ_OK even when it merely ran out of input, so truncation shows
      // up only through the exhausted check below.
      if (rc != BZ_OK) return corrupt("bzip2", "BZ2_bzDecompress " + std::to_string(rc));
      if (got > 0) return got;
      if (in_.exhausted()) return cut_short("bzip2");
    }
  }

 private:
  Input in_;
  bz_stream bz_{};
  bool ok_ = false;
  bool ended_ = false;
};

// LZMA (14) and XZ (95) through liblzma.
class LzmaDecoder final : public Decoder {
 public:
  // The constructor sets up no codec: init_xz or init_lzma has to succeed before decode is called.
  // `name` is kept as a pointer, so it must outlive the decoder, as a string literal does.
  explicit LzmaDecoder(Input in, const char* name) : in_(std::move(in)), name_(name) {}
  // Also fine after a failed or skipped init, since `s_` starts from LZMA_STREAM_INIT.
  ~LzmaDecoder() override { lzma_end(&s_); }

  // XZ: a whole .xz stream.
  Status init_xz() {
    if (lzma_stream_decoder(&s_, kXzMemLimit, 0) != LZMA_OK) {
      return make_error("не хватило памяти", "zip xz: lzma_stream_decoder failed");
    }
    return ok_status();
  }

  // LZMA: ZIP's 4-byte header (version, properties size) and the 5-byte LZMA properties, then
  // raw LZMA1 data. The uncompressed size is known from the directory; the end marker (general
  // flag bit 1) may be present. The dictionary never needs to be larger than the entry itself,
  // which bounds the memory a hostile header can ask for.
  Status init_lzma(uint64_t usize, bool eos_marker) {
    uint8_t head[4];
    if (Status s = in_.read_exact(head, 4); !s) return s;
    // Bytes 0 and 1 hold the version and are not checked; bytes 2 and 3 give the properties size,
    // which is 5 for LZMA1.
    if (le16(head + 2) != 5)
      return corrupt("lzma", "properties size " + std::to_string(le16(head + 2)));
    uint8_t props[5];
    if (Status s = in_.read_exact(props, 5); !s) return s;
    // The EXT variant of LZMA1 accepts a known output size, which plain raw LZMA1 has no field
    // for. The second element terminates the filter list.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, props, 5) != LZMA_OK) {
      return corrupt("lzma", "bad properties");
    }
    auto* opt = static_cast<lzma_options_lzma*>(filters[0].options);
    // Matches cannot reach back past the start of the output, so a smaller dictionary loses
    // nothing. A 1 MiB entry that declares 64 MiB gets 1 MiB; a 10-byte entry gets liblzma's
    // minimum of 4096 bytes.
    const uint64_t dict_cap = std::max<uint64_t>(usize, LZMA_DICT_SIZE_MIN);
    if (opt->dict_size > dict_cap) opt->dict_size = static_cast<uint32_t>(dict_cap);
    opt->ext_flags = eos_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    // The 64-bit size travels in two halves: 5 GiB is 0x140000000, giving a low part of 0x40000000
    // and a high part of 1.
    opt->ext_size_low = static_cast<uint32_t>(usize);
    opt->ext_size_high = static_cast<uint32_t>(usize >> 32);
    // The result is kept and tested only after the options are freed, so they are released on
    // failure too.
    const lzma_ret rc = lzma_raw_decoder(&s_, filters);
    // liblzma allocated the options with malloc when it decoded them; they are ours to free.
    std::free(opt);  // NOLINT(cppcoreguidelines-owning-memory)
    if (rc != LZMA_OK) return corrupt("lzma", "lzma_raw_decoder " + std::to_string(rc));
    return ok_status();
  }

  Result<size_t> decode(char* out, size_t n) override {
    if (ended_) return size_t{0};
    s_.next_out = reinterpret_cast<uint8_t*>(out);
    s_.avail_out = n;
    for (;;) {
      if (in_.avail_ == 0) {
        Result<bool> r = in_.refill();
        if (!r) return r.error();
      }
      s_.next_in = in_.data_;
      s_.avail_in = in_.avail_;
      // LZMA_FINISH is passed only when no input remains. liblzma requires the input amount to
      // stay fixed from then on, and here it stays 0.
      const lzma_ret rc = lzma_code(&s_, in_.exhausted() ? LZMA_FINISH : LZMA_RUN);
      in_.data_ = s_.next_in;
      in_.avail_ = s_.avail_in;
      const size_t got = n - s_.avail_out;
      if (rc == LZMA_STREAM_END) {
        ended_ = true;
        return got;
      }
      // Kept apart from corruption: the stream may be valid but need more memory than is allowed
      // or available.
      if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR) {
        return make_error("не хватило памяти", "zip " + std::string(name_) + ": memory limit");
      }
      if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
        return corrupt(name_, "lzma_code " + std::to_string(rc));
      }
      if (got > 0) return got;
      if (in_.exhausted()) return cut_short(name_);
    }
  }

 private:
  Input in_;
  const char* name_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ended_ = false;
};

// An entry may hold several zstd frames in a row, so a finished frame ends the entry only when the
// input is used up as well.
class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(Input in) : in_(std::move(in)), z_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(z_); }
  Result<size_t> decode(char* out, size_t n) override {
    if (z_ == nullptr) return make_error("не хватило памяти", "zip zstd: no stream");
    if (ended_) return size_t{0};
    // Declared outside the loop so that `pos` carries over between rounds.
    ZSTD_outBuffer ob{out, n, 0};
    for (;;) {
      if (in_.avail_ == 0) {
        Result<bool> r = in_.refill();
        if (!r) return r.error();
      }
      ZSTD_inBuffer ib{in_.data_, in_.avail_, 0};
      const size_t rc = ZSTD_decompressStream(z_, &ob, &ib);
      // `ib.pos` is the number of bytes zstd consumed; the rest stays for the next round or call.
      in_.data_ += ib.pos;
      in_.avail_ -= ib.pos;
      if (ZSTD_isError(rc)) return corrupt("zstd", ZSTD_getErrorName(rc));
      // rc == 0: a frame ended; the entry ends with its last frame.
      if (rc == 0 && in_.exhausted()) {
        ended_ = true;
        return ob.pos;
      }
      if (ob.pos > 0) return ob.pos;
      if (in_.exhausted()) return cut_short("zstd");
    }
  }

 private:
  Input in_;
  ZSTD_DStream* z_;
  bool ended_ = false;
};

std::string entry_prefix(const ZipEntry& e) { return "запись '" + e.name + "': "; }

// The entry's name in front; the kind and error number of a failed system call kept.
Error entry_error(const ZipEntry& e, const Error& inner) {
  Error out = inner;
  out.message = entry_prefix(e) + inner.message;
  // An empty detail stays empty instead of becoming a bare entry name.
  out.detail = inner.detail.empty() ? std::string() : e.name + ": " + inner.detail;
  return out;
}

}  // namespace

// `e` points into the archive's entry list, so the shared pointer keeps the entry alive along with
// the descriptor. Members are destroyed in reverse order, so the decoder goes before the archive
// reference does.
struct ZipEntryReader::State {
  std::shared_ptr<const Archive> archive;
  const ZipEntry* e = nullptr;
  std::unique_ptr<Decoder> decoder;
  // Never exceeds the declared size, because read limits each request to what is left.
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool done = false;
  std::optional<Error> failed;

  // Remembers the error with the entry's name added, so each later read returns the same one
  // instead of resuming a broken decoder.
  Result<size_t> fail(const Error& err) {
    failed = entry_error(*e, err);
    return *failed;
  }
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<State> state) : s_(std::move(state)) {}
// The move operations and destructor are defined here because unique_ptr needs the complete State
// type to destroy it.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

// A moved-from reader has a null `s_`, so neither this nor read may be called on it.
const ZipEntry& ZipEntryReader::entry() const { return *s_->e; }

// A 100-byte entry read with a 64-byte buffer can yield 64, then 36, then 0. That last call is the
// one that checks the stream's end and the CRC; a caller that stops at 100 bytes skips both
// checks.
Result<size_t> ZipEntryReader::read(char* buf, size_t n) {
  State& s = *s_;
  if (s.failed) return *s.failed;
  // A zero-length request also returns 0 but verifies nothing, so it must not be taken for the
  // end.
  if (s.done || n == 0) return size_t{0};
  const uint64_t left = s.e->uncompressed_size - s.produced;
  if (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, left));
    Result<size_t> r = s.decoder->decode(buf, want);
    if (!r) return s.fail(r.error());
    // The decoder reports its end while bytes are still owed, so the entry is shorter than the
    // directory says.
    if (*r == 0) {
      return s.fail(make_error("данные короче заявленного размера",
                               "ended after " + std::to_string(s.produced) + " of " +
                                   std::to_string(s.e->uncompressed_size) + " bytes"));
    }
    s.crc = static_cast<uint32_t>(crc32_z(s.crc, reinterpret_cast<const Bytef*>(buf), *r));
    s.produced += *r;
    return *r;
  }
  // Every declared byte has arrived: the stream must end exactly here.
  char probe = 0;
  // Asking for one more byte makes the codec process its end marker or trailer, so damage there is
  // noticed too. An empty entry comes here on its first read.
  Result<size_t> r = s.decoder->decode(&probe, 1);
  if (!r) return s.fail(r.error());
  if (*r != 0) {
    return s.fail(make_error("данные длиннее заявленного размера",
                             "more than " + std::to_string(s.e->uncompressed_size) + " bytes"));
  }
  if (s.crc != s.e->crc32) {
    char text[64];
    std::snprintf(text, sizeof text, "crc32 %08x, directory says %08x", s.crc, s.e->crc32);
    return s.fail(make_error("не совпадает CRC-32", text));
  }
  s.done = true;
  return size_t{0};
}

ZipReader::ZipReader(std::shared_ptr<const zip_detail::Archive> a) : a_(std::move(a)) {}

Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
  Result<std::shared_ptr<Archive>> a = read_archive(path);
  if (!a) return a.error();
  return ZipReader(std::move(*a));
}

size_t ZipReader::entry_count() const { return a_->entries.size(); }

// An index out of range throws std::out_of_range instead of giving an error Result. The reference
// is valid while something still shares the archive.
const ZipEntry& ZipReader::entry(size_t i) const { return a_->entries.at(i); }

// Matches the stored UTF-8 name exactly: case, separators and a folder's trailing slash all count.
std::optional<size_t> ZipReader::find(std::string_view name) const {
  const auto it = a_->by_name.find(name);
  if (it == a_->by_name.end()) return std::nullopt;
  return it->second;
}

// Checks run from cheap to costly: flags and method, local header, data range, then the decoder.
// Each call builds separate stream state, so one entry can be open several times.
Result<ZipEntryReader> ZipReader::open_entry(size_t i) const {
  const ZipEntry& e = a_->entries.at(i);
  // Bit 0 of the general flags marks an encrypted entry.
  if (e.flags & 1u)
    return make_error(entry_prefix(e) + "зашифрована, такие архивы не поддерживаются");
  // Rejects unknown methods before any file access, which lets the second switch leave its default
  // empty. A new method has to be added to both, or the stream would be left with a null decoder.
  switch (e.method) {
    case kZipStored:
    case kZipDeflate:
    case kZipDeflate64:
    case kZipBzip2:
    case kZipLzma:
    case kZipZstd:
    case kZipXz:
      break;
    default:
      return make_error(entry_prefix(e) + "неизвестный метод сжатия " + std::to_string(e.method));
  }
  uint8_t lh[kLocalSize];
  // The offset can be any 64-bit value from a ZIP64 field, so the check subtracts instead of
  // adding 30 to it.
  if (e.local_header_offset > a_->size || a_->size - e.local_header_offset < kLocalSize) {
    return make_error(entry_prefix(e) + "заголовок за пределами архива",
                      "local header offset " + std::to_string(e.local_header_offset));
  }
  if (Status s = pread_full(a_->file.get(), lh, kLocalSize, e.local_header_offset); !s) {
    return entry_error(e, s.error());
  }
  if (le32(lh) != kLocalSig) {
    return make_error(entry_prefix(e) + "повреждён локальный заголовок",
                      "no local header signature at " + std::to_string(e.local_header_offset));
  }
  // The lengths come from the local header because its name and extra field may differ in size
  // from the directory's copy. With the header at 100, a name of 8 and an extra field of 28, the
  // data starts at 100 + 30 + 8 + 28 = 166.
  const uint64_t data_off = e.local_header_offset + kLocalSize + le16(lh + 26) + le16(lh + 28);
  // Uses the directory's compressed size, so the local header's size fields do not matter.
  if (data_off > a_->size || a_->size - data_off < e.compressed_size) {
    return make_error(entry_prefix(e) + "архив обрезан",
                      "data at " + std::to_string(data_off) + " + " +
                          std::to_string(e.compressed_size) + " past the end of the file");
  }
  auto state = std::make_unique<ZipEntryReader::State>();
  state->archive = a_;
  state->e = &e;
  Input in(a_->file.get(), data_off, e.compressed_size);
  switch (e.method) {
    case kZipStored:
      // Stored data has no end marker of its own, so the two sizes have to agree; a mismatch is
      // reported here, before any data is read.
      if (e.compressed_size != e.uncompressed_size) {
        return make_error(entry_prefix(e) + "размеры в каталоге не сходятся",
                          "stored entry with compressed size " + std::to_string(e.compressed_size) +
                              " and size " + std::to_string(e.uncompressed_size));
      }
      state->decoder = std::make_unique<StoredDecoder>(a_->file.get(), data_off, e.compressed_size);
      break;
    case kZipDeflate:
      state->decoder = std::make_unique<DeflateDecoder>(std::move(in));
      break;
    case kZipDeflate64:
      state->decoder = std::make_unique<Deflate64Adapter>(std::move(in));
      break;
    case kZipBzip2:
      state->decoder = std::make_unique<Bzip2Decoder>(std::move(in));
      break;
    case kZipLzma: {
      // The concrete type is kept until init succeeds, since the init methods are not part of
      // Decoder.
      auto d = std::make_unique<LzmaDecoder>(std::move(in), "lzma");
      // Flag bit 1 says that the LZMA data may close with an end marker.
      if (Status s = d->init_lzma(e.uncompressed_size, (e.flags & 2u) != 0); !s) {
        return entry_error(e, s.error());
      }
      state->decoder = std::move(d);
      break;
    }
    case kZipZstd:
      state->decoder = std::make_unique<ZstdDecoder>(std::move(in));
      break;
    case kZipXz: {
      auto d = std::make_unique<LzmaDecoder>(std::move(in), "xz");
      if (Status s = d->init_xz(); !s) return entry_error(e, s.error());
      state->decoder = std::move(d);
      break;
    }
    default:
      break;
  }
  return ZipEntryReader(std::move(state));
}

Result<std::string> read_zip_entry(const ZipReader& zip, size_t i, size_t max_bytes) {
  const ZipEntry& e = zip.entry(i);
  // Tested before the string is allocated, so a huge declared size costs no memory. An entry of
  // exactly `max_bytes` is accepted.
  if (e.uncompressed_size > max_bytes) {
    return make_error(
        entry_prefix(e) + "слишком большая",
        std::to_string(e.uncompressed_size) + " bytes, limit " + std::to_string(max_bytes));
  }
  Result<ZipEntryReader> r = zip.open_entry(i);
  if (!r) return r.error();
  std::string out(static_cast<size_t>(e.uncompressed_size), '\0');
  size_t got = 0;
  // Runs until read returns 0 rather than until the string is full, because only that last call
  // verifies the CRC. For an empty entry it is the sole call.
  for (;;) {
    // One spare byte so the final call, which only checks the end, has room.
    char spare = 0;
    char* dst = got < out.size() ? out.data() + got : &spare;
    const size_t room = got < out.size() ? out.size() - got : 1;
    Result<size_t> n = r->read(dst, room);
    // An error at any point discards the partial string, so the caller gets the whole entry or
    // none of it.
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return out;
}

}  // namespace veltrin
