/*
 * Checks two path normalisers by table. The first table pairs each input with its exact normalised
 * text, or with nullopt for a refused path; the second asks only whether a path is taken, with
 * rows at a limit and just past it. Rows use EXPECT, so a failing one leaves the rest to be
 * checked.
 */
#include "security/relative_path.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(NormalizeRelativePath, Table) {
  struct Case {
    // A std::string can hold a NUL: std::string("a\0b", 3) keeps all three bytes, where the plain
    // literal would end after "a".
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" ./mods//a.jar/ \t", "mods/a.jar"},
      {"mods\\a.jar", "mods/a.jar"},
      {"a/./b", "a/b"},
      {"a/.../b", "a/.../b"},
      {".hidden/..x/x..", ".hidden/..x/x.."},
      {"\xC2\xA0mods\xE3\x80\x80", "mods"},  // Unicode blanks trimmed
      {"\\mods\\a.jar", std::nullopt},       // leading "/" once backslashes are turned
      {"/etc/passwd", std::nullopt},
      {"C:/x", std::nullopt},
      {"a:b", std::nullopt},
      {"/abs", std::nullopt},
      {" \t", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\..\\..\\b", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_relative_path(c.in), c.out) << c.in;
}

// A path a document names: the same rule, and bounds far above any real library path.
TEST(NormalizeDocumentPath, BoundsDepthAndLength) {
  // Joins n one-letter segments with slashes: segments(3) is "a/a/a". An n of 0 still gives "a".
  auto segments = [](size_t n) {
    std::string path = "a";
    for (size_t i = 1; i < n; ++i) path += "/a";
    return path;
  };
  struct Case {
    std::string in;
    bool taken;
  } cases[] = {
      {"org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", true},
      {segments(kMaxDocumentPathSegments), true},
      {segments(kMaxDocumentPathSegments + 1), false},
      {"./" + segments(kMaxDocumentPathSegments) + "//", true},  // counted once normalised
      {std::string(kMaxDocumentPathBytes, 'x'), true},
      {std::string(kMaxDocumentPathBytes + 1, 'x'), false},
      {"a/../b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_document_path(c.in).has_value(), c.taken) << c.in.size();
  }
}

}  // namespace
}  // namespace veltrin
