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

// `count` values: the array itself and count - 1 elements, each `element`.
std::string array_of_values(size_t count, std::string_view element) {
  std::string text = "[";
  for (size_t i = 1; i < count; ++i) {
    if (i > 1) text += ',';
    text += element;
  }
  return text + "]";
}

// `count` values: the object itself and count - 1 members, each holding `value`.
std::string object_of_values(size_t count, std::string_view value) {
  std::string text = "{";
  for (size_t i = 1; i < count; ++i) {
    if (i > 1) text += ',';
    text += "\"" + std::to_string(i) + "\":" + std::string(value);
  }
  return text + "}";
}

TEST(ReadJsonDocument, HoldsAtMostTheBoundOfValuesAtEveryLevel) {
  constexpr size_t kBound = kMaxJsonValues;
  struct Case {
    std::string what;
    std::string text;
    bool readable;
  } cases[] = {
      {"numbers at the bound", array_of_values(kBound, "0"), true},
      {"numbers past it", array_of_values(kBound + 1, "0"), false},
      {"empty objects as members at the bound", object_of_values(kBound, "{}"), true},
      {"empty objects as members past it", object_of_values(kBound + 1, "{}"), false},
      // An array of one-element arrays, two values each: one short of the bound, one past it.
      {"nested values within the bound", array_of_values(kBound / 2, "[null]"), true},
      {"nested values past it", array_of_values(kBound / 2 + 1, "[null]"), false},
      {"strings and literals past it", array_of_values(kBound + 1, "\"\""), false},
      {"past it, with a syntax error after the bound", array_of_values(kBound + 1, "true") + "]",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto value = read_json_document(c.text);
    EXPECT_EQ(value.ok(), c.readable);
    EXPECT_EQ(parse_json(c.text).has_value(), c.readable);
    if (!value.ok()) {
      EXPECT_EQ(value.error().kind, JsonReadError::Kind::kTooLarge);
      EXPECT_EQ(value.error().what, "more than " + std::to_string(kBound) + " values");
    }
  }
  // Below the bound a syntax error is still one.
  auto broken = read_json_document(array_of_values(1000, "0") + "]");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, JsonReadError::Kind::kSyntax);
}

}  // namespace
}  // namespace veltrin
