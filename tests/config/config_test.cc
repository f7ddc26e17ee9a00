/*
 * Checks how the launcher configuration is put together: the embedded values come first, overlay
 * files then replace single keys, and the cached pack feed updates some fields of the packs
 * already known. The fixture places overlays and HOME in a temporary directory and resets the
 * shared state around each test, since the cache and its flags outlive a single load. Tests set up
 * files or the cache, call `load_launcher_config` and compare the resulting JSON. The last test
 * covers `normalize_base_url` on its own.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "core/builtin.h"
#include "core/shared_state.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset must come before the flag is set, or it could undo it. Tests that want the cache
    // file to be read set the flag back to false themselves.
    reset_shared_state_for_tests();
    packs_cache_loaded = true;  // no "packs-cache.json" read
  }
  void TearDown() override { reset_shared_state_for_tests(); }

  // The second path names an executable that need not exist; only its folder matters, so overlays
  // for it go under "bin/".
  ConfigOverlayPlaces places() const {
    return {tmp_.path() / "res", tmp_.path() / "bin" / "veltrin"};
  }
  void overlay(const std::string& rel, const std::string& content) const {
    write_file(tmp_.path() / rel, content);
  }

  // Must stay declared before `home_`: members are initialised in order of declaration, and
  // `home_` takes its value from this path. On destruction HOME is restored before the directory
  // object goes.
  testing::TempDir tmp_;
  testing::ScopedEnv home_{"HOME", tmp_.path().string()};
};

TEST_F(ConfigTest, WithoutOverlaysOrFeedItIsTheEmbeddedConfiguration) {
  LauncherConfig c = load_launcher_config(places());
  EXPECT_EQ(c, embedded_launcher_config());
  EXPECT_EQ(c["brand_name"], "Veltrin");
  EXPECT_EQ(c["server_ip"], builtin().game_server_ip);
  EXPECT_EQ(c["news_url"], builtin().web_base_url + "/api/news.php");
  EXPECT_EQ(c["packs_url"], builtin().web_base_url + "/api/packs.php");
  // Absent from the embedded values, so the overlay test can use this key to show that an overlay
  // cannot add it either.
  EXPECT_FALSE(c.contains("site_url"));
  ASSERT_EQ(c["packs"].size(), 5u);
  std::vector<std::string> ids;
  for (const auto& p : c["packs"]) ids.push_back(p["id"]);
  // The order matters as well as the set: other tests reach the "tfg" pack as element 0.
  EXPECT_EQ(ids, (std::vector<std::string>{"tfg", "demo-magic", "demo-adventure", "demo-tech",
                                           "hidden-example"}));
  const json& tfg = c["packs"][0];
  EXPECT_EQ(tfg["url"], builtin().tfg_pack_url);
  EXPECT_EQ(tfg["update_rules"]["add_missing"].size(), 6u);
  EXPECT_EQ(tfg["update_rules"]["keep"].size(), 40u);
  // With no embedded digest, a "sha256" seen in the feed test can only come from the feed.
  EXPECT_FALSE(tfg.contains("sha256"));
}

TEST_F(ConfigTest, OverlaysOverrideKeyByKeyExceptProtectedKeys) {
  // A byte-order mark makes the file unreadable, as it does "settings.json".
  for (const char* ignored : {"[1]", "3", "{bad", "", "\xEF\xBB\xBF{\"brand_name\": \"Bom\"}"}) {
    // "[1]" and "3" are valid JSON but not objects, while "{bad" and the empty text do not parse.
    // In each case the file is passed over whole and loading still succeeds.
    overlay("bin/config.json", ignored);
    EXPECT_EQ(load_launcher_config(places()), embedded_launcher_config()) << ignored;
  }
  // Mixes free keys with protected ones. The packs list, the site address, the news address and
  // the yggdrasil address must not take effect, while "min_ram_gb" shows that an ordinary key is
  // taken with whatever type it has.
  overlay("res/config.json",
          R"({"brand_name": "Res", "news": "hi", "server_ip": "10.0.0.1",
              "packs": [], "site_url": "https://ok.example", "news_url": "https://ok.example/n",
              "yggdrasil_url": "x", "min_ram_gb": {"odd": true}})");
  overlay("res/resources/resources/config.json", R"({"server_port": 1})");
  // The last file in the order wins: "Res" from the resource folder gives way to "Exe", while
  // "news", which this file does not mention, stays "hi".
  overlay("bin/resources/config.json", R"({"brand_name": "Exe"})");
  fs::create_directories(tmp_.path() / "res/resources/config.json");  // a folder: skipped
  // Puts a symbolic link to a missing target where the loop above left its last file. Loading must
  // pass over the dangling link and still read the overlay after it.
  fs::create_symlink(tmp_.path() / "nowhere", tmp_.path() / "bin/config.json.tmp");
  fs::remove(tmp_.path() / "bin/config.json");
  fs::rename(tmp_.path() / "bin/config.json.tmp", tmp_.path() / "bin/config.json");

  LauncherConfig c = load_launcher_config(places());
  EXPECT_EQ(c["brand_name"], "Exe");
  EXPECT_EQ(c["news"], "hi");
  EXPECT_EQ(c["server_ip"], "10.0.0.1");
  EXPECT_EQ(c["server_port"], 1);
  EXPECT_EQ(c["min_ram_gb"], json({{"odd", true}}));
  // Even an empty list does not clear the packs.
  EXPECT_EQ(c["packs"], embedded_launcher_config()["packs"]);
  EXPECT_FALSE(c.contains("site_url"));
  EXPECT_FALSE(c.contains("yggdrasil_url"));
  EXPECT_EQ(c["news_url"], builtin().web_base_url + "/api/news.php");
}

// The list runs from lowest to highest priority, because a later file overrides an earlier one.
// Changing the order would change which overlay wins.
TEST_F(ConfigTest, CandidatesFollowTheOverlayOrder) {
  auto list = config_overlay_candidates({fs::path("/r"), fs::path("/e/bin/prog")});
  EXPECT_EQ(list, (std::vector<fs::path>{"/r/config.json", "/r/resources/config.json",
                                         "/r/resources/resources/config.json", "/e/bin/config.json",
                                         "/e/bin/resources/config.json"}));
  // Neither place yields a candidate: the first is not set and "prog" has no folder part, so
  // nothing is looked up relative to the working directory.
  EXPECT_EQ(config_overlay_candidates({std::nullopt, fs::path("prog")}).size(), 0u);
  auto real = default_config_overlay_places();
  ASSERT_TRUE(real.executable);
  // Ties the test to the name of the test binary; renaming that target means changing this line.
  EXPECT_EQ(real.executable->filename(), "veltrin_tests");
}

// Each row gives a cached entry for "tfg" and the fields expected after loading. Rejected values
// leave the embedded ones, here version "0.13.15" and build 4. An address that is not https is
// dropped together with the digest and size that came with it. Rules replace the embedded set as a
// whole, so lists the feed leaves out become empty, but rules with no entries at all are ignored.
TEST_F(ConfigTest, CachedFeedUpdatesOnlyCheckedFieldsOfKnownPacks) {
  // Upper case on purpose: the "https url" row expects the digest trimmed and in lower case.
  const std::string sha(64, 'A');
  struct Case {
    const char* name;
    // Kept as text so that the parser decides the number type: 5 becomes an integer, while 5.0 and
    // 5e0 become floating-point values and are refused as build numbers.
    std::string feed_pack;  // the cached entry for "tfg"
    json expect;            // fields of the resulting "tfg" entry; null: absent
  } cases[] = {
      {"trimmed version", R"({"version": " 1.2 "})", {{"version", "1.2"}}},
      {"blank version", R"({"version": "  "})", {{"version", "0.13.15"}}},
      {"build 5", R"({"build": 5})", {{"build", 5}}},
      {"build 0", R"({"build": 0})", {{"build", 4}}},
      {"build -3", R"({"build": -3})", {{"build", 4}}},
      {"build 5.0", R"({"build": 5.0})", {{"build", 4}}},
      {"build 5e0", R"({"build": 5e0})", {{"build", 4}}},
      {"http url",
       R"({"url": "http://x.example/a.zip", "sha256": ")" + sha + R"(", "size": 9})",
       {{"url", builtin().tfg_pack_url}, {"sha256", nullptr}, {"size", nullptr}}},
      {"https url",
       R"({"url": " https://x.example/a.zip ", "sha256": " )" + sha + R"( ", "size": 9})",
       {{"url", "https://x.example/a.zip"}, {"sha256", std::string(64, 'a')}, {"size", 9}}},
      // A malformed digest is kept as given, for the pack's fetch to refuse; a blank one is none.
      {"bad digest, size 0",
       R"({"url": "https://x.example/a.zip", "sha256": "abc", "size": 0})",
       {{"url", "https://x.example/a.zip"}, {"sha256", "abc"}, {"size", nullptr}}},
      {"numeric digest",
       R"({"url": "https://x.example/a.zip", "sha256": 7})",
       {{"url", "https://x.example/a.zip"}, {"sha256", "7"}}},
      {"blank digest",
       R"({"url": "https://x.example/a.zip", "sha256": "  "})",
       {{"url", "https://x.example/a.zip"}, {"sha256", nullptr}}},
      {"paths",
       R"({"update_paths": [" mods ", 3, "", "config", "mods"]})",
       {{"update_paths", {"mods", "config", "mods"}}}},
      {"blank paths", R"({"update_paths": [" ", 3]})", {{"update_paths", {"mods"}}}},
      {"rules",
       R"({"update_rules": {"keep": "a\nb"}})",
       {{"update_rules",
         {{"replace", json::array()},
          {"merge", json::array()},
          {"add_missing", json::array()},
          {"keep", {"a", "b"}}}}}},
      {"empty rules",
       R"({"update_rules": {"keep": []}})",
       {{"update_rules", embedded_launcher_config()["packs"][0]["update_rules"]}}},
      {"other fields",
       R"({"name": "X", "server_ip": "1.2.3.4"})",
       {{"name", "TerraFirmaGreg-Modern"}, {"server_ip", ""}}},
  };
  for (const auto& c : cases) {
    // Replaces the whole cache, so nothing from one row reaches the next. The "unknown" pack is
    // there to show that the feed cannot add packs; the size check at the end of the loop depends
    // on it.
    replace_packs_cache(json{{"tfg", json::parse(c.feed_pack)}, {"unknown", {{"version", "9"}}}});
    LauncherConfig config = load_launcher_config(places());
    const json& tfg = config["packs"][0];
    // Only the fields named in the row are compared.
    for (const auto& [key, value] : c.expect.items()) {
      if (value.is_null()) {
        EXPECT_FALSE(tfg.contains(key)) << c.name << ": " << key;
      } else {
        // The null default turns a missing key into an ordinary mismatch that is reported with the
        // row's name.
        EXPECT_EQ(tfg.value(key, json()), value) << c.name << ": " << key;
      }
    }
    EXPECT_EQ(config["packs"].size(), 5u);
  }
}

TEST_F(ConfigTest, ReadsThePacksCacheFileOnce) {
  // Undoes the fixture's setting so that the load goes to the file, which is looked up under the
  // temporary HOME.
  packs_cache_loaded = false;
  write_file(tmp_.path() / "Library/Application Support/Veltrin/packs-cache.json",
             R"({"packs": {"tfg": {"version": "2.0"}}})");
  EXPECT_EQ(load_launcher_config(places())["packs"][0]["version"], "2.0");
  EXPECT_EQ(packs_known.load(), kPacksFromCacheFile);
}

TEST_F(ConfigTest, APacksCacheFileWithAByteOrderMarkIsUnreadable) {
  packs_cache_loaded = false;
  write_file(tmp_.path() / "Library/Application Support/Veltrin/packs-cache.json",
             "\xEF\xBB\xBF{\"packs\": {\"tfg\": {\"version\": \"2.0\"}}}");
  EXPECT_EQ(load_launcher_config(places()), embedded_launcher_config());
  // Besides leaving the configuration unchanged, a file that cannot be parsed must not be recorded
  // as the source of the packs.
  EXPECT_NE(packs_known.load(), kPacksFromCacheFile);
}

// Anything unusable turns into the built-in address, so callers always get a base to append paths
// to. Spaces around the address and all trailing slashes go, while port and letter case stay. A
// bare "?" or "#" is refused like a full query, since a path added after it would no longer be
// part of the path.
TEST(NormalizeBaseUrl, KeepsUsableHttpsAddressesOnly) {
  const std::string fallback = builtin().web_base_url;
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"", fallback},
      {" https://site.example/base/// ", "https://site.example/base"},
      {"https://site.example:8443", "https://site.example:8443"},
      {"https://Site.Example/A", "https://Site.Example/A"},  // not re-serialised
      {"http://site.example", fallback},
      {"https://user@site.example", fallback},
      {"https://site.example/?", fallback},
      {"https://site.example/#", fallback},
      {"https://site.example/?a=1", fallback},
      {"not a url", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_base_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace veltrin
