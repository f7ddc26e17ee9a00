/*
 * Opens a RAR archive by scanning its headers first, refusing what check_rar_support rejects, and
 * then handing the file to one of two library-backed readers. CheckedReader holds the order of
 * visits, the byte count and the running CRC; its subclasses supply enter, skip_data, read_data
 * and check_end. header() closes the previous member through skip() and enters the next, and
 * read() pulls data until the scanned size is reached and then verifies it. The scan is the
 * authority throughout: a library whose headers disagree with it produces an error.
 */
#include "archive/rar_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unarr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "core/io_error.h"
#include "core/unique_fd.h"

namespace veltrin {
namespace {

// The player's words for a file error with `what` in front; the system's words for the log.
Error file_error(std::string_view what, int err) {
  Error e = os_error(err);
  // The detail must be built first, while e.message still holds the system's words; the next line
  // replaces them.
  e.detail = "rar: " + std::string(what) + ": " + e.message;
  e.message = std::string(what) + ": " + describe_io_error(e);
  return e;
}

// Borrows the descriptor, which has to stay open as long as the source is used. Reads go through
// pread, so they neither use nor move the file position.
class FileSource : public RarByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read_at(uint64_t offset, size_t n, char* out) override {
    while (n > 0) {
      ssize_t got = pread(fd_, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended before n bytes arrived; a partial read is reported as failure,
      // never as a short success.
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// The descriptor lives for the scan alone and is closed on return. The libraries open the path
// again for themselves.
Result<RarScan> scan_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return file_error("не удалось открыть архив", errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return file_error("не удалось прочитать архив", errno);
  FileSource source(fd.get(), static_cast<uint64_t>(st.st_size));
  return scan_rar(source);
}

std::string quoted(const std::string& name) { return "«" + name + "»"; }

// Headers that disagree with our scan at member `name`.
Error inconsistent_at(const std::string& name) {
  return make_error("заголовки архива не сходятся у " + quoted(name),
                    "rar: the archive's headers are inconsistent at \"" + name + "\"");
}

// The member-order bookkeeping and the size and CRC-32 checks; the libraries behind it only
// position themselves on a member and hand out its bytes.
class CheckedReader : public RarReader {
 public:
  using RarReader::RarReader;

  size_t member_count() const override { return scan_.members.size(); }

  Result<RarMember> header(size_t i) override {
    if (i >= scan_.members.size()) {
      return make_error("в архиве нет файла номер " + std::to_string(i),
                        "rar: no member " + std::to_string(i));
    }
    // next_ is already one past the current member, so asking again for the current member's
    // header is refused too.
    if (i < next_) {
      return make_error("файлы архива читаются только по порядку",
                        "rar: members must be visited in archive order");
    }
    // Visits the members in between one by one, since the libraries move forward a header at a
    // time. With next_ at 3 and i at 5, it enters 3, 4 and 5 and skips the data of 3 and 4 on the
    // way. next_ advances after enter succeeds, so current_ always names a member the library
    // reached.
    while (next_ <= i) {
      if (auto s = skip(); !s) return s.error();
      if (auto s = enter(next_); !s) return s.error();
      current_ = next_++;
      done_ = 0;
      crc_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
      // A folder starts closed, which makes skip() do nothing and read() return 0 for it.
      open_ = !scan_.members[current_].is_dir;
    }
    const RarScanMember& m = scan_.members[i];
    return RarMember{m.name, m.is_dir, m.size, m.crc32};
  }

  Status skip() override {
    if (!open_) return ok_status();
    // Cleared before the library call, so a failed skip is not tried again by the next header().
    open_ = false;
    return skip_data(scan_.members[current_], scan_.members[current_].size - done_);
  }

  // Delivers data and folds it into the CRC. An empty member goes straight to the end checks on
  // its first read, so its CRC is verified as well. After a failure the member is closed and a
  // further read returns 0, so the caller must act on the first error.
  Result<size_t> read(char* buf, size_t n) override {
    if (!open_ || n == 0) return size_t{0};
    const RarScanMember& m = scan_.members[current_];
    size_t got = 0;
    if (done_ < m.size) {
      // Never asks past the scanned size: with 100 bytes in the member, 90 delivered and a 64-byte
      // buffer, want is 10.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n, m.size - done_));
      auto r = read_data(m, buf, want);
      if (!r) return fail(r.error());
      got = *r;
      // done_ is still below the size here, so 0 means the data is short. A count above want would
      // break the done_ <= size rule that the subtractions rely on.
      if (got == 0 || got > want) {
        return fail(make_error("данные короче заявленного размера",
                               "rar: the data ends after " + std::to_string(done_) + " of " +
                                   std::to_string(m.size) + " bytes"));
      }
      done_ += got;
      crc_ = static_cast<uint32_t>(
          crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(got)));
    }
    // Runs in the same call that obtained the last bytes, so a damaged member turns that call into
    // an error instead of returning them.
    if (done_ == m.size) {
      open_ = false;
      if (auto s = check_end(m); !s) return s.error();
      // Without a stored CRC, the size checks are all that applies.
      if (m.crc32 && *m.crc32 != crc_) {
        return make_error("не совпадает CRC-32", "rar: the data is damaged (CRC-32 mismatch)");
      }
    }
    return got;
  }

 protected:
  // Positions the library on member i (called for every member, folders included, in order).
  virtual Status enter(size_t i) = 0;
  // Passes over the `left` bytes of member `m` not read yet.
  virtual Status skip_data(const RarScanMember& m, uint64_t left) = 0;
  // Up to `want` bytes (want > 0), 0 only when the library has no more.
  virtual Result<size_t> read_data(const RarScanMember& m, char* buf, size_t want) = 0;
  // After the header's size was delivered: fails when the library has more.
  virtual Status check_end(const RarScanMember& m) = 0;

 private:
  Error fail(Error e) {
    open_ = false;
    return e;
  }

  size_t next_ = 0;     // the member `header` moves to next
  size_t current_ = 0;  // the member last moved to
  bool open_ = false;   // its data is neither read to the end nor skipped
  uint64_t done_ = 0;
  uint32_t crc_ = 0;
};

// RAR 2.0-4.x through libunarr. unarr lists only file members (never folders); each is matched
// to the scan's member by its header's offset in the archive.
class UnarrReader : public CheckedReader {
 public:
  // Takes ownership of both handles.
  UnarrReader(RarScan scan, ar_stream* stream, ar_archive* ar)
      : CheckedReader(std::move(scan)), stream_(stream), ar_(ar) {}
  ~UnarrReader() override {
    // The archive reads through the stream, so it is closed first.
    ar_close_archive(ar_);
    ar_close(stream_);
  }

 protected:
  // Moves unarr forward until its entry sits at the offset the scan recorded. For a member at 500,
  // an entry at 200 is passed over, 500 matches, and 700 means unarr never listed the member.
  // Folders return early without touching unarr, because it would have no entry for them.
  Status enter(size_t i) override {
    const RarScanMember& m = scan_.members[i];
    if (m.is_dir) return ok_status();
    for (;;) {
      if (!ar_parse_entry(ar_)) {
        return make_error("не удалось прочитать заголовок " + quoted(m.name),
                          "rar: cannot read the header of \"" + m.name + "\"");
      }
      const auto offset = static_cast<uint64_t>(ar_entry_get_offset(ar_));
      if (offset < m.header_offset) continue;
      if (offset > m.header_offset || ar_entry_get_size(ar_) != m.size)
        return inconsistent_at(m.name);
      return ok_status();
    }
  }

  Status skip_data(const RarScanMember& m, uint64_t left) override {
    // In a solid archive the next member's data depends on this one's: unpack it and drop it,
    // so unarr never has to restart from the first member.
    if (!scan_.solid || m.stored) return ok_status();
    char scratch[8192];
    while (left > 0) {
      // Unpacks in pieces that fit the scratch buffer: 20000 bytes go as 8192, 8192 and 3616.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof scratch));
      if (!ar_entry_uncompress(ar_, scratch, n)) return damaged();
      left -= n;
    }
    return ok_status();
  }

  Result<size_t> read_data(const RarScanMember&, char* buf, size_t want) override {
    // This call either fills the whole request or fails, so success means exactly want bytes.
    if (!ar_entry_uncompress(ar_, buf, want)) return damaged();
    return want;
  }

  // Nothing to ask: enter() already required unarr's size for the entry to equal the scan's.
  Status check_end(const RarScanMember&) override { return ok_status(); }

 private:
  static Error damaged() {
    return make_error("сжатые данные повреждены",
                      "rar: the data is damaged and cannot be unpacked");
  }

  ar_stream* stream_;
  ar_archive* ar_;
};

// RAR5 through libarchive, which lists every file header (folders included) in order.
class LibarchiveReader : public CheckedReader {
 public:
  // Takes ownership of the libarchive handle and frees it in the destructor.
  LibarchiveReader(RarScan scan, struct archive* a) : CheckedReader(std::move(scan)), a_(a) {}
  ~LibarchiveReader() override { archive_read_free(a_); }

 protected:
  // Reads exactly one header per call, folders included, so the library and the scan stay in step
  // by count alone. The folder flag and size comparison below catches a drift between the two.
  Status enter(size_t i) override {
    const RarScanMember& m = scan_.members[i];
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a_, &entry);
    if (r == ARCHIVE_EOF) {
      return make_error("архив обрывается перед " + quoted(m.name),
                        "rar: the archive ends before \"" + m.name + "\"");
    }
    // libarchive's codes fall with severity, so this lets OK and warnings through and stops on
    // failed and fatal.
    if (r < ARCHIVE_WARN) return library_error();
    const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    // The size is compared for regular files that carry one; links and other kinds are not held to
    // it here.
    const bool size_differs = archive_entry_filetype(entry) == AE_IFREG &&
                              archive_entry_size_is_set(entry) &&
                              static_cast<uint64_t>(archive_entry_size(entry)) != m.size;
    if (is_dir != m.is_dir || size_differs) return inconsistent_at(m.name);
    return ok_status();
  }

  Status skip_data(const RarScanMember&, uint64_t) override {
    // libarchive tracks how much of the entry was consumed, so the remaining byte count is not
    // needed.
    if (archive_read_data_skip(a_) < ARCHIVE_WARN) return library_error();
    return ok_status();
  }

  Result<size_t> read_data(const RarScanMember&, char* buf, size_t want) override {
    la_ssize_t got = archive_read_data(a_, buf, want);
    if (got < 0) return library_error();
    return static_cast<size_t>(got);
  }

  Status check_end(const RarScanMember& m) override {
    char extra[1];
    // Asks for one byte past the scanned size. Zero confirms the end, and an error libarchive
    // raises only at this point is caught as well.
    la_ssize_t got = archive_read_data(a_, extra, sizeof extra);
    if (got < 0) return library_error();
    if (got > 0) {
      return make_error(
          "данные длиннее заявленного размера",
          "rar: the data is longer than the " + std::to_string(m.size) + " bytes its header gives");
    }
    return ok_status();
  }

 private:
  Error library_error() {
    const char* text = archive_error_string(a_);
    return make_error("архив не читается",
                      std::string("libarchive: ") +
                          (text != nullptr && *text != '\0' ? text : "the archive cannot be read"));
  }

  struct archive* a_;
};

// Tenths notation: 15 becomes "1.5".
std::string version_text(int v) { return std::to_string(v / 10) + "." + std::to_string(v % 10); }

}  // namespace

// Goes from archive-wide obstacles to per-member ones. Encrypted headers come first because the
// scan stops at them and the member list may be incomplete. Stored members skip the version test,
// since nothing has to be unpacked, but still need a known size. For the older format, 15 is
// refused as "RAR 1.5", while 20, 26, 29 and 36 pass; for RAR5 just version 0 does.
Status check_rar_support(const RarScan& scan) {
  const std::string encrypted = "зашифрованные RAR-архивы не поддерживаются";
  if (scan.headers_encrypted) return make_error("заголовки архива зашифрованы; " + encrypted);
  for (const RarScanMember& m : scan.members) {
    if (m.encrypted) return make_error("файл " + quoted(m.name) + " зашифрован; " + encrypted);
  }
  if (scan.multi_volume) {
    return make_error("многотомные RAR-архивы не поддерживаются; сборка должна быть одним файлом");
  }
  for (const RarScanMember& m : scan.members) {
    if (m.size_unknown) return make_error("у файла " + quoted(m.name) + " не записан размер");
    if (m.is_dir || m.stored) continue;
    const int v = m.unpack_version;
    if (scan.format == RarFormat::kRar4) {
      if (v < 20) return make_error("сжатие RAR " + version_text(v) + " не поддерживается");
      if (v != 20 && v != 26 && v != 29 && v != 36)
        return make_error("версия распаковки RAR " + std::to_string(v) + " не поддерживается");
    } else if (v != 0) {
      return make_error(v == 1 ? std::string("сжатие RAR 7 не поддерживается")
                               : "версия сжатия RAR5 " + std::to_string(v) + " не поддерживается");
    }
  }
  return ok_status();
}

Result<std::unique_ptr<RarReader>> RarReader::open(const std::filesystem::path& path) {
  auto scan = scan_file(path);
  if (!scan) return scan.error();
  if (Status supported = check_rar_support(*scan); !supported) return supported.error();

  // From here each path must either release the library handles or pass them to a reader, whose
  // destructor releases them.
  if (scan->format == RarFormat::kRar5) {
    struct archive* a = archive_read_new();
    if (a == nullptr) return make_error("не хватило памяти", "rar: archive_read_new failed");
    archive_read_support_format_rar5(a);
    if (archive_read_open_filename(a, path.c_str(), size_t{64} * 1024) != ARCHIVE_OK) {
      const char* text = archive_error_string(a);
      // The error text belongs to the handle, so it is copied into e before the handle is freed.
      Error e = make_error(
          "архив не открывается",
          std::string("libarchive: ") + (text != nullptr ? text : "the archive cannot be opened"));
      archive_read_free(a);
      return e;
    }
    return std::unique_ptr<RarReader>(new LibarchiveReader(std::move(*scan), a));
  }

  ar_stream* stream = ar_open_file(path.c_str());
  if (stream == nullptr) return file_error("не удалось открыть архив", errno);
  ar_archive* ar = ar_open_rar_archive(stream);
  if (ar == nullptr) {
    // No archive handle exists yet to own the stream, so it is closed by hand.
    ar_close(stream);
    return make_error("архив не открывается", "unarr: the archive cannot be opened");
  }
  return std::unique_ptr<RarReader>(new UnarrReader(std::move(*scan), stream, ar));
}

}  // namespace veltrin
