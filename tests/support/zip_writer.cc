/*
 * Builds a whole ZIP archive in one string. Each entry goes to `out` as local header, name and
 * data, while its directory record gathers in `central`; the directory and the end record follow
 * the last entry. Offsets are the length of `out` at that moment, so each must be taken before the
 * bytes it points to are appended. Sizes and offsets must fit in 32 bits, the entry count and name
 * lengths in 16.
 */
#include "support/zip_writer.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace veltrin::testing {
namespace {

uint32_t zip_crc32(std::string_view data) {
  // Built once, on the first call; initialization of a local static is thread-safe.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : data) c = table[(c ^ ch) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Low byte first, as ZIP requires: 0x0314 goes out as 14 03.
void zip_put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void zip_put32(std::string& out, uint32_t v) {
  zip_put16(out, v & 0xFFFF);
  zip_put16(out, v >> 16);
}

}  // namespace

std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  for (const auto& [name, data] : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = zip_crc32(data);
    const uint32_t size = static_cast<uint32_t>(data.size());
    // The run of fields both headers share. The size appears twice because stored data is as long
    // compressed as uncompressed.
    auto common = [&](std::string& s) {
      zip_put16(s, 10);      // version needed: stored
      zip_put16(s, 0x0800);  // flags: UTF-8 names
      zip_put16(s, 0);       // method: stored
      zip_put16(s, 0);       // time 00:00
      zip_put16(s, 0x21);    // date 1980-01-01
      zip_put32(s, crc);
      zip_put32(s, size);
      zip_put32(s, size);
      zip_put16(s, static_cast<uint32_t>(name.size()));
      zip_put16(s, 0);  // extra length
    };
    zip_put32(out, 0x04034b50);
    common(out);
    out += name;
    out += data;
    zip_put32(central, 0x02014b50);
    zip_put16(central, 0x0314);  // made by: Unix, 2.0
    common(central);
    zip_put16(central, 0);  // comment length
    zip_put16(central, 0);  // disk
    zip_put16(central, 0);  // internal attributes
    const bool folder = !name.empty() && name.back() == '/';
    // The high 16 bits hold the Unix mode, file type included; 0x10 is the DOS folder bit.
    zip_put32(central, folder ? (040755u << 16) | 0x10 : 0100644u << 16);
    zip_put32(central, offset);
    central += name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  zip_put32(out, 0x06054b50);
  zip_put16(out, 0);
  zip_put16(out, 0);
  zip_put16(out, static_cast<uint32_t>(entries.size()));
  zip_put16(out, static_cast<uint32_t>(entries.size()));
  zip_put32(out, static_cast<uint32_t>(central.size()));
  zip_put32(out, central_offset);
  zip_put16(out, 0);
  return out;
}

}  // namespace veltrin::testing
