#include "security/url.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/json.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

// Every case of the table was run through Node's URL class by make_url_cases.js; the parser
// must agree on failure and on every component.
TEST(ParseUrl, AgreesWithNodeOnTheCaseTable) {
  auto text = testing::read_file(VELTRIN_TEST_DATA_DIR "/security/url_cases.json");
  auto doc = parse_json(text);
  ASSERT_TRUE(doc.has_value());
  const auto& cases = (*doc)["cases"];
  ASSERT_GT(cases.size(), 300u);
  // Node skips the bidi rule for a label of Arabic-Indic digits; the standard (and ICU) refuses it.
  const std::string refused_by_standard[] = {"https://\u0661\u0662.com/"};
  for (const auto& c : cases) {
    std::string input = c["input"];
    if (std::find(std::begin(refused_by_standard), std::end(refused_by_standard), input) !=
        std::end(refused_by_standard)) {
      EXPECT_FALSE(parse_url(input)) << input;
      continue;
    }
    std::optional<Url> base;
    std::string label = input;
    if (c.contains("base")) {
      base = parse_url(c["base"].get<std::string>());
      ASSERT_TRUE(base.has_value()) << c["base"];
      label += "  against  " + c["base"].get<std::string>();
    }
    auto url = parse_url(input, base ? &*base : nullptr);
    if (!c["ok"].get<bool>()) {
      EXPECT_FALSE(url.has_value()) << label << " -> " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << label << " should give " << c["href"];
      continue;
    }
    EXPECT_EQ(url->href(), c["href"]) << label;
    EXPECT_EQ(url->scheme + ":", c["protocol"]) << label;
    EXPECT_EQ(url->username, c["username"]) << label;
    EXPECT_EQ(url->password, c["password"]) << label;
    EXPECT_EQ(url->host.value_or(""), c["hostname"]) << label;
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", c["port"]) << label;
    EXPECT_EQ(url->path(), c["pathname"]) << label;
    auto shown = [](const std::optional<std::string>& part, const char* mark) {
      return part && !part->empty() ? mark + *part : std::string();
    };
    EXPECT_EQ(shown(url->query, "?"), c["search"]) << label;
    EXPECT_EQ(shown(url->fragment, "#"), c["hash"]) << label;
  }
}

// What Node's getters hide: a bare "?" or "#" is an empty query or fragment, not none.
TEST(ParseUrl, TellsAnEmptyQueryFromNone) {
  auto bare = parse_url("https://h/p?#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->query, std::optional<std::string>(""));
  EXPECT_EQ(bare->fragment, std::optional<std::string>(""));
  auto none = parse_url("https://h/p");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->query);
  EXPECT_FALSE(none->fragment);
  EXPECT_FALSE(parse_url("mailto:x")->host);
}

}  // namespace
}  // namespace veltrin
