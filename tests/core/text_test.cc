/*
 * Table-driven checks of the text helpers: trimming, ASCII case, repair of broken UTF-8 and
 * readable byte sizes. Non-ASCII input is mostly spelled as byte escapes so that the exact bytes
 * under test are visible.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(TrimWs, RemovesExactlyTheWhiteSpaceList) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\v\f\rx", "x"},
      {"\xC2\x85x\xC2\xA0", "x"},                                  // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x"},                          // U+1680, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF", "x"},              // U+2028, U+2029, U+202F
      {"\xE2\x81\x9Fx\xE3\x80\x80", "x"},                          // U+205F, U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is U+FEFF
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                          // nor U+180E
      {"", ""},
      {" \xC2\xA0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ws(c.in), c.out) << c.in;
}

TEST(AsciiLower, ChangesOnlyAsciiLetters) {
  // C3 84 is the UTF-8 form of Ä. Both bytes lie above the ASCII range, so they must come through
  // unchanged.
  EXPECT_EQ(ascii_lower("AbC-Ä-\xC3\x84"), "abc-Ä-\xC3\x84");
  EXPECT_TRUE(ascii_iequals("HTTPS", "https"));
  EXPECT_FALSE(ascii_iequals("https", "http"));
}

// A sequence that starts well but is cut short gives one U+FFFD: F0 9F 98 lacks only its fourth
// byte. ED may not be followed by A0, so ED, A0 and 80 are bad one by one, as are C0 and AF.
TEST(Utf8Lossy, ReplacesEachMaximalBadSubsequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok \xD0\xAF", "ok \xD0\xAF"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                     // cut 3-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: one per byte
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
}

// The rounded value decides about the decimal: 10239 / 1024 is 9.999, which would round to 10.0,
// so "10 КБ" is expected. The largest uint64_t is one byte short of 16 * 2^60 and rounds up to 16.
TEST(FormatByteSize, BinaryUnitsWithOneDecimalBelowTen) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 Б"},       {1023, "1023 Б"},       {1024, "1.0 КБ"},       {10239, "10 КБ"},
      {10240, "10 КБ"}, {100u << 20, "100 МБ"}, {4ull << 30, "4.0 ГБ"}, {~uint64_t{0}, "16 ЭБ"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace veltrin
