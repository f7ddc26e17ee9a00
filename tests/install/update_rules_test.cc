/*
 * Exercises the rules that say which pack paths an update replaces, keeps, merges or adds. Each
 * raw path is normalized or refused first, and the parser builds its lists from the paths that
 * survive, so a bad entry vanishes without spoiling the rest.
 */
#include "install/update_rules.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

// Outer blanks, empty parts and "." parts are dropped and backslashes become slashes, but "..." is
// an ordinary name. Absolute paths, a drive prefix, ".." and a result with nothing left are
// refused. The null-byte row passes its length because the literal would otherwise end at the
// null.
TEST(NormalizeRelativePath, AcceptsOnlyPathsThatStayInside) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" ./mods//a.jar/ ", "mods/a.jar"},
      {"mods\\a.jar", "mods/a.jar"},
      {"a/./b", "a/b"},
      {"a/.../b", "a/.../b"},
      {"\\mods\\a.jar", std::nullopt},
      {"/abs", std::nullopt},
      {"C:/x", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {" \t", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_relative_path(c.in), c.out) << c.in;
}

// A list may be text with one path per line or an array. Repeats are dropped after normalizing, so
// " saves " matches "saves"; the number 5 and "../x" are skipped, and a list of the wrong type is
// empty.
TEST(UpdateRules, ParsesTextsAndArraysAndRoundTrips) {
  auto rules = parse_update_rules(json{
      {"replace", "mods\r\nconfig\n\nmods\n../x"},
      {"keep", json::array({"saves", 5, " saves ", "xaero/**"})},
      {"merge", 7},
      {"other", "ignored"},
  });
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->replace, (std::vector<std::string>{"mods", "config"}));
  EXPECT_EQ(rules->keep, (std::vector<std::string>{"saves", "xaero/**"}));
  EXPECT_TRUE(rules->merge.empty());
  EXPECT_EQ(rules->origin, RulesOrigin::kPackRules);
  json j = update_rules_to_json(*rules);
  EXPECT_EQ(
      j.dump(),
      R"({"add_missing":[],"keep":["saves","xaero/**"],"merge":[],"replace":["mods","config"]})");
  EXPECT_EQ(parse_update_rules(j), rules);

  EXPECT_EQ(parse_update_rules(json::array()), std::nullopt);
  // Both lines of "\n/" are refused, so no rule remains and the result is nullopt, not an empty
  // set of rules.
  EXPECT_EQ(parse_update_rules(json{{"replace", json::array()}, {"keep", "\n/"}}), std::nullopt);
}

}  // namespace
}  // namespace veltrin
