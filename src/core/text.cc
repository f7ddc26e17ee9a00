/*
 * Trimming, validation and lossy conversion step through UTF-8 with `decode_at`, which yields one
 * code point and its length, or 0 for malformed bytes; each caller then stops, rejects or
 * substitutes. Case folding looks at single bytes and changes ASCII letters only. The size
 * formatter stands apart from these.
 */
#include "core/text.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

namespace veltrin {
namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at s[i]; returns its length, 0 when malformed.
size_t decode_at(std::string_view s, size_t i, uint32_t* out) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE2 >> 4 is 0xE, so 3. A continuation byte such as
  // 0x80 fits no case and gets 0.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  // Smallest code point allowed for each length, to reject overlong forms: C0 AF decodes to 0x2F,
  // below 0x80, so it is malformed.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return len;
}

}  // namespace

std::string_view trim_ws(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t c = 0;
    size_t len = decode_at(s, begin, &c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t c = 0;
    size_t len = decode_at(s, start, &c);
    // The sequence must end exactly at `end`: in C2 A0 A0 the step back reaches C2, whose two
    // bytes stop short, so trimming ends.
    if (len == 0 || start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string trim_ws_copy(std::string_view s) { return std::string(trim_ws(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t c = 0;
    size_t len = decode_at(s, i, &c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t c = 0;
    if (size_t len = decode_at(s, i, &c)) {
      out.append(s, i, len);
      i += len;
      continue;
    }
    // Skip the longest prefix that could still have begun a valid sequence, as one U+FFFD.
    auto b = static_cast<unsigned char>(s[i]);
    // Narrower than the lead test in `decode_at`: C0, C1 and F5 upward can begin no valid
    // sequence, so they are replaced alone.
    size_t want = (b >= 0xC2 && b <= 0xDF)   ? 2
                  : (b >= 0xE0 && b <= 0xEF) ? 3
                  : (b >= 0xF0 && b <= 0xF4) ? 4
                                             : 1;
    size_t k = 1;
    for (; k < want && i + k < s.size(); ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      // Some leads restrict the second byte, to exclude overlongs, surrogates and values above
      // 0x10FFFF. In ED A0 80, A0 exceeds 9F, so `k` stays 1 and the three bytes become three
      // U+FFFD.
      if (k == 1) {
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      }
      if (cb < lo || cb > hi) break;
    }
    out += "\xEF\xBF\xBD";
    i += k;
  }
  return out;
}

std::string format_byte_size(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"КБ", "МБ", "ГБ", "ТБ", "ПБ", "ЭБ"};
  if (bytes < 1024) return std::to_string(bytes) + " Б";
  double value = double(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  // From 9.95 up, one decimal would round to 10.0, so whole numbers start there: 10188 bytes print
  // as 9.9, 10189 as 10.
  std::snprintf(buf, sizeof buf, value < 9.95 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return buf;
}

}  // namespace veltrin
