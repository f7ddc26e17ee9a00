/*
 * Checks how a pack entry, the launcher configuration, "settings.json" and the metadata of an
 * installed instance are merged into one `PackContext`. Tests write the files below a temporary
 * HOME, call `build` and look at the fields that result. Mostly they settle which source wins when
 * several give a value, and what a missing, blank or wrongly typed value turns into. The choice of
 * memory size is tested apart, as a plain function of the setting and the machine's memory.
 */
#include "config/pack_context.h"

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The settings test expects this path to be accepted while "/nonexistent/bin/java" is dropped, so
// it needs a Java at exactly this place.
const std::string kJava17 = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";

class PackContextTest : public ::testing::Test {
 protected:
  // `home_` has to be declared before `home_env_`, because its path is read here to initialise the
  // latter.
  PackContextTest() : home_env_("HOME", home_.path().string()) {}
  // Writes the complete file, so keys from an earlier call are gone unless they are given again.
  void settings(const json& s) { write_file(data_dir() / "settings.json", s.dump()); }
  // The pack comes first here, but second in `build_pack_context`; most tests pass no
  // configuration.
  PackContext build(const json& pack, const json& config = json::object()) {
    return build_pack_context(config, pack);
  }
  TempDir home_;
  ScopedEnv home_env_;
};

// An integer setting is held between 1 and the machine's memory: 32 on a 12 GB machine gives 12.
// Without a usable integer the result is half the memory, kept within 1 to 8: 12 gives 6, 3 gives
// 1 and 64 gives 8. A total of 0 means the memory is unknown, and then 8 is both the default and
// the upper bound. The fraction, the text and the number beyond the signed 64-bit range count as
// no setting.
TEST(RamChoice, SettingAgainstMachineMemory) {
  const int64_t totals[] = {0, 1, 3, 12, 16, 64};
  struct Row {
    json setting;
    uint64_t want[6];
  } rows[] = {
      {nullptr, {8, 1, 1, 6, 8, 8}}, {-4, {1, 1, 1, 1, 1, 1}},
      {0, {1, 1, 1, 1, 1, 1}},       {6, {6, 1, 3, 6, 6, 6}},
      {32, {8, 1, 3, 12, 16, 32}},   {6.5, {8, 1, 1, 6, 8, 8}},
      {"6", {8, 1, 1, 6, 8, 8}},     {18446744073709551615u, {8, 1, 1, 6, 8, 8}},
  };
  for (const auto& r : rows) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(choose_ram_gb(r.setting, totals[i]), r.want[i]) << r.setting << " t=" << totals[i];
    }
  }
}

TEST_F(PackContextTest, FallbacksForAnEmptyPack) {
  // A null pack, one without keys and one with empty strings must all lead to the same defaults.
  for (const json& pack : {json(nullptr), json::object(), json{{"id", ""}, {"name", ""}}}) {
    PackContext c = build(pack);
    EXPECT_EQ(c.id, "tfg");
    EXPECT_EQ(c.name, "TerraFirmaGreg-Modern");
    EXPECT_EQ(c.version, "0.13.10");
    EXPECT_EQ(c.build, 1);
    EXPECT_EQ(c.minecraft_version, "1.20.1");
    EXPECT_EQ(c.forge_version, "47.4.13");
    EXPECT_EQ(c.java_runtime, "java-runtime-gamma");
    EXPECT_EQ(c.launcher_version, "1.0.9");
    EXPECT_EQ(c.brand_name, "Veltrin");
    EXPECT_EQ(c.server_port, 25565);
    EXPECT_EQ(c.instance_dir, data_dir() / "instances/tfg");
    EXPECT_EQ(c.game_root, data_dir() / "minecraft");
    EXPECT_EQ(c.cache_dir, data_dir() / "cache");
    EXPECT_FALSE(c.update_rules.has_value());
  }
  // Values of the right type are kept as they are: a negative build, an address with its spaces
  // and an empty brand name. Only the site address is changed, losing its trailing slash before
  // the path is added.
  PackContext c = build({{"id", "x"}, {"build", -3}, {"size", 12}, {"url", " u "}, {"sha256", ""}},
                        {{"brand_name", ""}, {"site_url", "https://site.test/"}});
  EXPECT_EQ(c.build, -3);
  EXPECT_EQ(c.size, 12u);
  EXPECT_EQ(c.url, " u ");
  EXPECT_EQ(c.brand_name, "");
  EXPECT_EQ(c.yggdrasil_root, "https://site.test/api/yggdrasil");
  // 4.0 is a floating-point value, so the default build 1 is used although the number is whole.
  EXPECT_EQ(build({{"build", 4.0}, {"size", -1}}).build, 1);
}

// A port from the pack counts only when it is a valid integer port other than 25565; otherwise the
// configuration decides, and 25565 is the last resort. So 25565 in the pack with 25784 in the
// configuration gives 25784, and 70000 in both gives 25565.
TEST_F(PackContextTest, ServerAddressPortAndAutoJoin) {
  struct Case {
    json pack_port, config_port;
    uint16_t want;
  } ports[] = {
      {25565, 25784, 25784},     {0, 25784, 25784},         {-1, 25784, 25784},
      {25000, 25784, 25000},     {nullptr, nullptr, 25565}, {0, 0, 25565},
      {nullptr, 25565, 25565},   {70000, 25784, 25784},     {70000, 70000, 25565},
      {"25000", nullptr, 25565},
  };
  for (const auto& p : ports) {
    json pack = json::object(), config = json::object();
    if (!p.pack_port.is_null()) pack["server_port"] = p.pack_port;
    if (!p.config_port.is_null()) config["server_port"] = p.config_port;
    EXPECT_EQ(build(pack, config).server_port, p.want) << p.pack_port << " " << p.config_port;
  }

  settings({{"auto_join", true}});
  // A pack address of spaces only counts as none, so the configuration's is used, trimmed.
  PackContext c = build({{"server_ip", "   "}}, {{"server_ip", " play.test "}});
  EXPECT_EQ(c.server_ip, "play.test");
  EXPECT_TRUE(c.auto_join);
  c = build({{"server_ip", " 10.0.0.1 "}}, {{"server_ip", "play.test"}});
  EXPECT_EQ(c.server_ip, "10.0.0.1");
  c = build({{"server_ip", ""}}, json::object());
  EXPECT_EQ(c.server_ip, "");
  // The setting is still true from above, but without an address there is nothing to join.
  EXPECT_FALSE(c.auto_join);
  // An address is given this time, so the text "true" in place of a boolean is the only reason for
  // the result.
  settings({{"auto_join", "true"}});
  EXPECT_FALSE(build(json::object(), {{"server_ip", "play.test"}}).auto_join);
}

TEST_F(PackContextTest, AccountAndGameOptionsFromSettings) {
  std::string twenty;
  // Each Cyrillic letter takes two bytes in UTF-8. The name is cut to 16 characters, not bytes, so
  // 32 bytes are expected below; a cut at 16 bytes would leave eight letters.
  for (int i = 0; i < 20; ++i) twenty += i % 2 ? "ж" : "Ж";
  settings({{"username", "  " + twenty + "\t "},
            {"access_token", " tok "},
            {"uuid", " id "},
            {"jvm_args", "-Xss2m\t-javaagent:x.jar\t-XX:+UseZGC"},
            {"java_path", "  " + kJava17 + "  "},
            {"fullscreen", true},
            {"ram_gb", 2}});
  PackContext c = build(json::object());
  EXPECT_EQ(c.username, twenty.substr(0, 16 * 2));
  EXPECT_EQ(c.access_token, "tok");
  EXPECT_EQ(c.uuid, "id");
  // Tabs separate arguments as spaces do, the -javaagent option is left out, and the rest are
  // joined with single spaces.
  EXPECT_EQ(c.jvm_args, "-Xss2m -XX:+UseZGC");
  EXPECT_EQ(c.java_path, kJava17);
  EXPECT_TRUE(c.fullscreen);
  EXPECT_EQ(c.ram_gb, 2u);

  // A directory, a relative path and a missing file are each dropped, leaving the path empty,
  // while the other settings in the same file still apply.
  for (const std::string bad : {"/usr/lib/jvm", "bin/java", "/nonexistent/bin/java"}) {
    settings({{"java_path", bad}, {"username", "Steve"}, {"fullscreen", "yes"}});
    c = build(json::object());
    EXPECT_EQ(c.java_path, "") << bad;
    EXPECT_EQ(c.username, "Steve");
    EXPECT_FALSE(c.fullscreen);
  }
}

TEST_F(PackContextTest, UpdatePathsAndRules) {
  const json config = {{"update_paths", {" config ", "", 5, "mods"}},
                       {"update_rules", {{"keep", {"saves"}}}}};
  // A null in the pack counts as absent, so both values come from the configuration, with blanks
  // and non-strings removed from the paths.
  PackContext c = build({{"update_paths", nullptr}, {"update_rules", nullptr}}, config);
  EXPECT_EQ(c.update_paths, (std::vector<std::string>{"config", "mods"}));
  ASSERT_TRUE(c.update_rules.has_value());
  EXPECT_EQ(c.update_rules->keep, std::vector<std::string>{"saves"});

  // An empty list is still an answer from the pack and hides the configuration's paths. So does
  // the plain string further down, which gives no paths.
  c = build({{"update_paths", json::array()}, {"update_rules", {{"replace", "mods\nconfig"}}}},
            config);
  EXPECT_TRUE(c.update_paths.empty());
  ASSERT_TRUE(c.update_rules.has_value());
  EXPECT_EQ(c.update_rules->replace, (std::vector<std::string>{"mods", "config"}));
  EXPECT_TRUE(build({{"update_paths", "mods"}}, config).update_paths.empty());
  EXPECT_TRUE(
      build({{"update_rules", {{"keep", json::array()}}}}, config).update_rules.has_value());
}

// Versions recorded in the instance's "pack-meta.json" go before those of the pack entry. An empty
// "forge" there is a value too and replaces "43.1.0".
TEST_F(PackContextTest, InstalledVersionsWin) {
  const json pack = {{"id", "p"}, {"minecraft_version", "1.19.2"}, {"forge_version", "43.1.0"}};
  write_file(data_dir() / "instances/p/pack-meta.json", R"({"minecraft": "1.20.1", "forge": ""})");
  PackContext c = build(pack);
  EXPECT_EQ(c.minecraft_version, "1.20.1");
  EXPECT_EQ(c.forge_version, "");
  // The cut-off JSON makes the whole file count as missing: even the readable "1.20.1" is not
  // used, and both versions come from the pack.
  write_file(data_dir() / "instances/p/pack-meta.json", R"({"minecraft": "1.20.1",)");
  c = build(pack);
  EXPECT_EQ(c.minecraft_version, "1.19.2");
  EXPECT_EQ(c.forge_version, "43.1.0");
}

}  // namespace
}  // namespace veltrin
