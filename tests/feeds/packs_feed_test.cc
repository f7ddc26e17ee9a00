// The pure parts of the packs feed: reading a feed document, the feed's address, the pack-update
// payload and the watcher's pauses.
#include "feeds/packs_feed.h"

#include <gtest/gtest.h>

#include "core/builtin.h"

namespace veltrin {
namespace {

// A "packs" array decides alone, even when it is empty; if "packs" is missing or not an array,
// "pack" is tried. A pack is usable when it is an object whose id is a non-empty string, and the
// result is keyed by that id.
TEST(PacksFromFeed, TakesTheUsablePacksOfEitherForm) {
  struct Case {
    const char* what;
    const char* document;
    const char* packs;  // nullptr: no usable pack
  };
  const Case cases[] = {
      {"array, later id wins",
       R"({"packs": [{"id": "a", "v": 1}, {"id": "b"}, {"id": "a", "v": 2}]})",
       R"({"a": {"id": "a", "v": 2}, "b": {"id": "b"}})"},
      {"single object", R"({"pack": {"id": "tfg", "version": "1"}})",
       R"({"tfg": {"id": "tfg", "version": "1"}})"},
      {"ids kept as written", R"({"packs": [{"id": " tfg "}]})", R"({" tfg ": {"id": " tfg "}})"},
      {"unusable candidates passed over",
       R"({"packs": [{}, {"name": "x"}, {"id": ""}, {"id": 7}, "tfg", [1], null, {"id": "ok"}]})",
       R"({"ok": {"id": "ok"}})"},
      {"empty array, pack not consulted", R"({"packs": [], "pack": {"id": "tfg"}})", nullptr},
      {"only unusable", R"({"packs": [{"id": ""}, {"id": null}]})", nullptr},
      {"packs object falls back to pack", R"({"packs": {"id": "x"}, "pack": {"id": "tfg"}})",
       R"({"tfg": {"id": "tfg"}})"},
      {"packs object and no usable pack", R"({"packs": {"id": "x"}, "pack": {"id": 3}})", nullptr},
      {"pack not an object", R"({"pack": [{"id": "tfg"}]})", nullptr},
      {"neither key", R"({"items": []})", nullptr},
      {"document is an array", R"([{"id": "tfg"}])", nullptr},
      {"document is a string", R"("tfg")", nullptr},
  };
  for (const Case& c : cases) {
    auto packs = packs_from_feed(json::parse(c.document));
    // The null pointer has to be caught here, since the other branch parses it as text.
    if (c.packs == nullptr) {
      EXPECT_FALSE(packs) << c.what;
    } else {
      // Must be an ASSERT: the next check dereferences the result.
      ASSERT_TRUE(packs) << c.what;
      // Parsed values are compared, so spacing and key order in the table do not matter.
      EXPECT_EQ(*packs, json::parse(c.packs)) << c.what;
    }
  }
}

TEST(PacksFeedAddress, UsesAnHttpsPacksUrlElseTheSiteBase) {
  // The last resort when neither packs_url nor site_url is usable; read from the settings so that
  // the test does not depend on its value.
  const std::string base = builtin().web_base_url;
  struct Case {
    json config;
    std::string address;
  };
  // packs_url is trimmed and taken only as https without a user name; otherwise site_url gets the
  // path appended, with no doubled slash when it already ends in one.
  const Case cases[] = {
      {{{"packs_url", "  https://feed.test/p.json \n"}}, "https://feed.test/p.json"},
      {{{"packs_url", "http://feed.test/p.json"}, {"site_url", "https://site.test/"}},
       "https://site.test/api/packs.php"},
      {{{"packs_url", ""}, {"site_url", "https://site.test"}}, "https://site.test/api/packs.php"},
      {{{"packs_url", 5}, {"site_url", "https://site.test"}}, "https://site.test/api/packs.php"},
      {{{"packs_url", "https://user@feed.test/"}}, base + "/api/packs.php"},
      {{{"site_url", "ftp://site.test"}}, base + "/api/packs.php"},
      {json::object(), base + "/api/packs.php"},
  };
  for (const Case& c : cases) EXPECT_EQ(packs_feed_address(c.config), c.address) << c.config;
}

TEST(PackUpdatePayload, CopiesTheStateFieldsAndNullsWhatIsMissing) {
  // "ready" and "packs_known" have no place in the payload and must not appear in it.
  json state = {{"pack_update", true}, {"pack_id", "tfg"},   {"pack_name", "TFG"},
                {"pack_version", "2"}, {"pack_build", 7},    {"installed_version", "1"},
                {"ready", false},      {"packs_known", true}};
  EXPECT_EQ(pack_update_payload(state), json({{"available", true},
                                              {"pack_id", "tfg"},
                                              {"pack_name", "TFG"},
                                              {"version", "2"},
                                              {"build", 7},
                                              {"installed_version", "1"}}));
  // Only "available" is forced to a boolean: the text "yes" is not true, so it gives false, while
  // the build "x" is copied as it stands. Missing fields become null, which keeps all six keys
  // present.
  EXPECT_EQ(pack_update_payload({{"pack_update", "yes"}, {"pack_build", "x"}}),
            json({{"available", false},
                  {"pack_id", nullptr},
                  {"pack_name", nullptr},
                  {"version", nullptr},
                  {"build", "x"},
                  {"installed_version", nullptr}}));
  EXPECT_EQ(pack_update_payload(json::object())["available"], false);
}

TEST(PackWatcherPause, BacksOffThenSettlesAtTenMinutes) {
  using std::chrono::seconds;
  EXPECT_EQ(pack_watcher_pause(true, 0), seconds(600));
  // After a success the failure count has no effect.
  EXPECT_EQ(pack_watcher_pause(true, 9), seconds(600));
  // The index is the count of failures passed in: 0 gives 2 s, 3 gives 30 s, and from 4 on the
  // pause stays at 600 s. The entries for 5 and 6 check that it holds there.
  const long expected[] = {2, 5, 15, 30, 600, 600, 600};
  for (unsigned failures = 0; failures < std::size(expected); ++failures) {
    EXPECT_EQ(pack_watcher_pause(false, failures), seconds(expected[failures])) << failures;
  }
}

}  // namespace
}  // namespace veltrin
