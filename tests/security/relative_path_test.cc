#include "security/relative_path.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(NormalizeRelativePath, Table) {
  struct Case {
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

}  // namespace
}  // namespace veltrin
