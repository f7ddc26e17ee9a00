#include "core/json.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(ParseJson, RefusesWhatTheReaderCannotHoldWithoutThrowing) {
  // Syntax errors and numbers beyond a double both come back as "no document".
  for (const char* text : {"{", "[1,]", "1e999", "{\"a\": -2e929}", "4444444444444444e4444444"}) {
    size_t pos = 99;
    EXPECT_FALSE(parse_json(text, &pos).has_value()) << text;
  }
  auto ok = parse_json(" {\"b\": 1, \"a\": 1.0} ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE((*ok)["b"].is_number_integer());
  EXPECT_FALSE((*ok)["a"].is_number_integer());
  EXPECT_EQ(dump_compact(*ok), "{\"a\":1.0,\"b\":1}");
}

std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ReadJsonDocument, RefusesNestingDeeperThan512Levels) {
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {nested(512), true},
      {nested(513), false},
      {nested(100'000), false},
      {"{\"a\":" + nested(511) + "}", true},
      {"{\"a\":" + nested(512) + "}", false},
      {std::string(300, '[') + "{\"b\":" + nested(211) + "}" + std::string(300, ']'), true},
      {std::string(300, '[') + "{\"b\":" + nested(212) + "}" + std::string(300, ']'), false},
      // Brackets inside strings (escaped quotes included) are text, not nesting.
      {"[\"" + std::string(600, '[') + "\\\"" + std::string(600, '{') + "\"]", true},
      // Closed levels do not add up: 512 levels twice side by side.
      {"[" + nested(511) + "," + nested(511) + "]", true},
  };
  for (const Case& c : cases) {
    auto value = read_json_document(c.text);
    EXPECT_EQ(value.ok(), c.readable) << c.text.substr(0, 80);
    EXPECT_EQ(parse_json(c.text).has_value(), c.readable);
    if (!value.ok()) {
      EXPECT_EQ(value.error().kind, JsonReadError::Kind::kTooDeep);
    }
  }
  // The position names the first bracket past the limit.
  auto deep = read_json_document("{\n  \"a\": " + nested(600) + "}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().what, "nesting deeper than 512 levels");
  EXPECT_EQ(deep.error().line, 2u);
  EXPECT_EQ(deep.error().column, 7u + 512);
}

}  // namespace
}  // namespace veltrin
