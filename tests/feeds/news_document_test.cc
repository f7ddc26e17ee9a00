/*
 * Checks how a news reply body becomes a JSON array, and the tolerant Base64 decoding that some
 * replies need. An array, or an object's "items" array, is taken as it is, while a lone object
 * with a title or text becomes a list of one. A Base64 envelope is decoded and its content goes
 * through the same steps again.
 */
#include "feeds/news_document.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(ParseNewsResponse, AcceptsTheDocumentShapes) {
  // "WzEsIDJd" is Base64 of "[1, 2]".
  struct Case {
    const char* doc;
    // nullopt means the reply is refused, which differs from an empty array, a valid list with no
    // news.
    std::optional<json> want;
  } cases[] = {
      {R"( {"items": [{"title": "a"}], "title": "x"} )", json::parse(R"([{"title": "a"}])")},
      {R"({"items": []})", json::array()},
      {R"({"title": "only"})", json::parse(R"([{"title": "only"}])")},
      {R"({"items": 5, "text": null})", json::parse(R"([{"items": 5, "text": null}])")},
      {"[3, {}]", json::parse("[3, {}]")},
      {"\xC2\xA0[]\n", json::array()},
      {R"({"encoding": "base64", "content": "WzEs\nIDJd=="})", json::parse("[1, 2]")},
      // Nested: the Base64 of {"encoding":"base64","content":"WzEsIDJd"}.
      {R"({"encoding":"base64","content":"eyJlbmNvZGluZyI6ImJhc2U2NCIsImNvbnRlbnQiOiJXekVzSURKZCJ9"})",
       json::parse("[1, 2]")},
      {R"({"encoding": "Base64", "content": "WzEsIDJd"})", std::nullopt},
      {R"({"encoding": "base64", "content": 5})", std::nullopt},
      {R"({"encoding": "base64", "content": "bm90IGpzb24="})", std::nullopt},  // "not json"
      {R"({"encoding": "base64", "content": "/w=="})", std::nullopt},          // invalid UTF-8
      {R"({"items": {}})", std::nullopt},
      {R"("text")", std::nullopt},
      {"", std::nullopt},
      {"[1] x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_news_response(c.doc), c.want) << c.doc;
}

TEST(ParseNewsResponse, RefusesADeeplyNestedReply) {
  // 100,000 nested arrays (200 KB) as the list, or inside the list.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The depth has to be refused both at the top level and below an object key, since code that
  // recurses once per level could run out of stack.
  EXPECT_EQ(parse_news_response(deep), std::nullopt);
  EXPECT_EQ(parse_news_response("{\"items\": " + deep + "}"), std::nullopt);
}

// Four symbols make three bytes, and a tail of two makes one: "TQ" and "TR" both give "M" because
// only the top eight of their twelve bits are used. A single symbol left over holds six bits, too
// few for a byte, so it is refused.
TEST(DecodeBase64Lenient, DropsSpacingAndAcceptsBothAlphabets) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"TWFu", "Man"},
      {"TW E=\t\r\n\f=", "Ma"},
      {"TQ", "M"},
      {"TR", "M"},  // unused low bits are not checked
      {"-_-_", "\xFB\xFF\xBF"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"", ""},
      {"== \n", ""},
      {"TWFuT", std::nullopt},   // one symbol left over
      {"TW\vFu", std::nullopt},  // vertical tab is not spacing
      {"TW*u", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_base64_lenient(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace veltrin
