// Test helpers for the ZIP reader: a small ZIP writer for archives the usual tools will not make
// (bad CRCs, wrong sizes, odd names, our own ZIP64 records, Zstandard data), payloads, and
// reading an entry whole. Test threads only.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive/zip_reader.h"

namespace veltrin::zip_testing {

// Nothing here is checked against data: build_zip writes crc, usize and csize as given, so a test
// makes a bad CRC or wrong size by changing one field after stored() or deflated() has filled them
// in.
struct RawEntry {
  std::string name;  // bytes as stored
  uint16_t method = 0;
  uint16_t flags = 0;
  std::string data;  // the bytes after the local header
  uint32_t crc = 0;
  uint64_t usize = 0;
  // Changes only the size the headers declare; data still goes into the file in full, so later
  // offsets stay true.
  std::optional<uint64_t> csize;  // declared compressed size; data.size() when unset
};

// Low byte first, as ZIP requires, whatever the host's byte order: 0x4b50 becomes 50 4b. Bits
// above the low 16 are dropped.
inline void put16(std::string& s, uint64_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
inline void put64(std::string& s, uint64_t v) {
  put32(s, v & 0xFFFFFFFF);
  put32(s, v >> 32);
}

inline uint32_t crc_of(const std::string& s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// content is copied, not moved, into data because the CRC and size after it still read it.
inline RawEntry stored(std::string name, std::string content) {
  return {std::move(name), 0, 0, content, crc_of(content), content.size(), {}};
}

inline RawEntry deflated(std::string name, const std::string& content) {
  z_stream z{};
  // Negative window bits give a raw deflate stream without the zlib header and trailer, which is
  // what a ZIP entry holds.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so a single Z_FINISH call can end the stream.
  std::string out(deflateBound(&z, content.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return {std::move(name), 8, 0, out, crc_of(content), content.size(), {}};
}

inline RawEntry zstd_entry(std::string name, const std::string& content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
  return {std::move(name), 93, 0, out, crc_of(content), content.size(), {}};
}

// Builds local headers and central directory side by side, then joins them and adds the end
// records. With zip64 set, the central directory and end record hold all-ones markers and the real
// values move to the ZIP64 records, however small the archive is.
inline std::string build_zip(const std::vector<RawEntry>& entries, bool zip64 = false) {
  std::string file, cd;
  for (const RawEntry& e : entries) {
    // Taken before the local header is appended, since the central directory must point at that
    // header's first byte.
    const uint64_t offset = file.size();
    const uint64_t csize = e.csize.value_or(e.data.size());
    put32(file, 0x04034b50);
    put16(file, 20);
    put16(file, e.flags);
    put16(file, e.method);
    put32(file, 0);
    put32(file, e.crc);
    put32(file, csize);
    put32(file, e.usize);
    put16(file, e.name.size());
    put16(file, 0);
    file += e.name + e.data;

    put32(cd, 0x02014b50);
    put16(cd, 45);
    put16(cd, 20);
    put16(cd, e.flags);
    put16(cd, e.method);
    put32(cd, 0);
    put32(cd, e.crc);
    put32(cd, zip64 ? 0xFFFFFFFF : csize);
    put32(cd, zip64 ? 0xFFFFFFFF : e.usize);
    put16(cd, e.name.size());
    // 28 is the 2-byte id, the 2-byte length and three 8-byte values, 24 bytes in all.
    put16(cd, zip64 ? 28 : 0);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, 0);
    put32(cd, zip64 ? 0xFFFFFFFF : offset);
    cd += e.name;
    if (zip64) {
      put16(cd, 0x0001);
      put16(cd, 24);
      // The format fixes this order: uncompressed size, compressed size, offset.
      put64(cd, e.usize);
      put64(cd, csize);
      put64(cd, offset);
    }
  }
  const uint64_t cd_offset = file.size();
  file += cd;
  if (zip64) {
    const uint64_t rec = file.size();
    put32(file, 0x06064b50);
    // The record's length without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(file, 44);
    put16(file, 45);
    put16(file, 45);
    put32(file, 0);
    put32(file, 0);
    put64(file, entries.size());
    put64(file, entries.size());
    put64(file, cd.size());
    put64(file, cd_offset);
    put32(file, 0x07064b50);
    put32(file, 0);
    // The locator gives the ZIP64 end record's offset, so rec is saved before that record is
    // written.
    put64(file, rec);
    put32(file, 1);
  }
  put32(file, 0x06054b50);
  put16(file, 0);
  put16(file, 0);
  put16(file, zip64 ? 0xFFFF : entries.size());
  put16(file, zip64 ? 0xFFFF : entries.size());
  put32(file, zip64 ? 0xFFFFFFFF : cd.size());
  put32(file, zip64 ? 0xFFFFFFFF : cd_offset);
  put16(file, 0);
  return file;
}

// ---- Helpers

// Text-like and random bytes, so every method has something to compress and something it cannot.
inline std::string payload(size_t text_bytes, size_t random_bytes) {
  std::string s;
  for (int i = 0; s.size() < text_bytes; ++i) {
    s += "line " + std::to_string(i) + ": mods/example-" + std::to_string(i % 97) + ".jar ok\n";
  }
  // The loop stops after a whole line, so this cuts the overshoot to the exact length.
  s.resize(text_bytes);
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(42);
  for (size_t i = 0; i < random_bytes; ++i) s.push_back(static_cast<char>(rng() & 0xFF));
  return s;
}

// The entry's bytes read through an odd-sized buffer, or the read error's message.
inline std::string read_entry(const ZipReader& zip, size_t i, size_t chunk = 4093) {
  Result<ZipEntryReader> r = zip.open_entry(i);
  if (!r) return "ERROR " + r.error().message;
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    Result<size_t> n = r->read(buf.data(), buf.size());
    // Bytes read before the failure are dropped, so the result is either the whole content or the
    // error.
    if (!n) return "ERROR " + n.error().message;
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

inline ZipReader open_ok(const std::filesystem::path& p) {
  Result<ZipReader> z = ZipReader::open(p);
  EXPECT_TRUE(z.ok()) << (z.ok() ? "" : z.error().message + " / " + z.error().detail);
  // EXPECT_TRUE only records the failure, and without a reader there is nothing to return.
  if (!z) std::abort();
  return std::move(z).value();
}

// A failed ASSERT leaves only this function; the calling test runs on unless it checks for the
// failure.
inline void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Debian's interpreter when present: a version manager's shim on PATH can cost seconds a call.
inline std::string python3() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

inline bool have_tool(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace veltrin::zip_testing
