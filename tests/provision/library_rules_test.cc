#include "provision/library_rules.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(LibraryRules, TableOnBothPlatforms) {
  struct Case {
    const char* rules;  // nullptr: the item has no "rules"
    bool linux_allows;
    bool macos_allows;
  };
  const Case cases[] = {
      {nullptr, true, true},
      {R"("allow")", true, true},  // not a list
      {R"([])", true, true},
      {R"([{"action":"allow"}])", true, true},
      {R"([{"action":"disallow"}])", false, false},
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])", true, false},
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"windows"}}])", true, true},
      {R"([{"action":"allow","os":{"name":"osx"}}])", false, true},
      {R"([{"action":"allow","os":{"name":"linux"}}])", true, false},
      // A rule that names features is skipped, so the start value "not allowed" stands.
      {R"([{"action":"allow","features":{"is_demo_user":true}}])", false, false},
      // Only "name" of "os" is read: an arch-only rule counts like a rule without "os".
      {R"([{"action":"allow","os":{"arch":"x86"}}])", true, true},
      {R"([{"action":"allow","os":{"name":7}}])", true, true},
      {R"([{"action":"allow","os":"linux"}])", true, true},
      {R"([{"action":"ALLOW"}])", false, false},
      {R"([{"os":{"name":"linux"}}])", false, false},  // no action: not "allow"
      {R"([{"action":"allow"}, 5])", false, false},    // a non-object rule counts, not "allow"
      {R"([5, {"action":"allow"}])", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules ? c.rules : "(none)");
    json rules = c.rules ? json::parse(c.rules) : json();
    const json* p = c.rules ? &rules : nullptr;
    EXPECT_EQ(rules_allow(p, linux_platform()), c.linux_allows);
    EXPECT_EQ(rules_allow(p, macos_platform()), c.macos_allows);
  }
}

TEST(LibraryRules, RulesOfAnItem) {
  json with = json::parse(R"({"rules":[{"action":"disallow"}],"name":"a:b:c"})");
  ASSERT_NE(rules_of(with), nullptr);
  EXPECT_FALSE(rules_allow(rules_of(with), linux_platform()));
  EXPECT_EQ(rules_of(json::parse(R"({"name":"a:b:c"})")), nullptr);
  EXPECT_EQ(rules_of(json("text")), nullptr);
}

}  // namespace
}  // namespace veltrin
