// The Forge step against the offline world, with the installer stand-in run by the machine's
// real Java 17: the built-in SHA-256 path and the ".sha1" path, the seeded profiles file, and
// every way the installer can fail.
#include <gtest/gtest.h>

#include <cctype>

#include "core/text.h"
#include "play/progress_stages.h"
#include "provision/forge_install.h"
#include "provision/provision_world.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::InstallerMode;
using testing::OfflineWorld;
using testing::Reply;
using testing::ScopedBuiltin;
using testing::WorldHost;

constexpr std::string_view kNoDigest = "Не удалось получить контрольную сумму установщика Forge";

class ForgeInstallTest : public testing::ProvisionWorld {
 protected:
  fs::path installer() const { return ctx_.cache_dir / "forge-1.20.1-47.4.13-installer.jar"; }
  fs::path profile() const {
    return ctx_.game_root / "versions" / "1.20.1-forge-47.4.13" / "1.20.1-forge-47.4.13.json";
  }
  std::string sha1_path() const { return world_.forge_installer().path + ".sha1"; }

  std::string install(const fs::path& java = OfflineWorld::java()) {
    auto c = client();
    Status s = install_forge(app_, *c, ctx_, java, provision_stages().forge);
    return s ? "" : s.error().message;
  }
};

TEST_F(ForgeInstallTest, BuiltInDigestPathSeedsProfilesRunsTheInstallerOnce) {
  ASSERT_EQ(install(), "");
  EXPECT_TRUE(forge_version_present(ctx_));
  EXPECT_TRUE(fs::exists(installer()));  // stays in the cache folder

  // The one known version is checked by the built-in SHA-256: no ".sha1" request.
  auto& maven = world_.host(WorldHost::forge_maven);
  EXPECT_EQ(maven.count("GET", sha1_path()), 0u);
  EXPECT_EQ(maven.requests().size(), maven.count("GET", world_.forge_installer().path));

  EXPECT_EQ(testing::read_file(ctx_.game_root / "launcher_profiles.json"),
            R"({"authenticationDatabase":{},"clientToken":"00000000-0000-0000-0000-000000000000",)"
            R"("launcherVersion":{"format":21,"name":"Veltrin"},"profiles":{"veltrin":)"
            R"({"lastVersionId":"1.20.1","name":"Veltrin","type":"custom"}},)"
            R"("selectedProfile":"veltrin"})");
  const json run = OfflineWorld::installer_run(ctx_.game_root);
  EXPECT_EQ(run["args"], (json{"--installClient", ctx_.game_root.string()}));
  EXPECT_EQ(run["working_dir"], ctx_.game_root.string());

  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(
      events.front(),
      (json{{"text", "Загрузка Forge · 0%"}, {"value", 90}, {"max", 100}, {"network", true}}));
  EXPECT_EQ(events.back(), (json{{"text", "Установка Forge…"}, {"value", 95}, {"max", 100}}));

  // Present: nothing is asked, nothing shown, nothing run.
  world_.clear_requests();
  app_.clear();
  fs::remove(ctx_.game_root / std::string(OfflineWorld::kInstallerRunFile));
  ASSERT_EQ(install(), "");
  EXPECT_EQ(world_.total_requests(), 0u);
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(OfflineWorld::installer_run(ctx_.game_root).is_null());
}

TEST_F(ForgeInstallTest, Sha1CompanionPath) {
  ScopedBuiltin no_builtin_digest(json{{"forge_installer_sha256", ""}});
  auto& maven = world_.host(WorldHost::forge_maven);

  // Missing companion: refused before any download.
  maven.on("GET", sha1_path(), Reply::text(404, "not here"));
  EXPECT_EQ(install(), kNoDigest);
  EXPECT_EQ(maven.count("GET", world_.forge_installer().path), 0u);
  for (const char* body : {"", "   ", "abc", "g000000000000000000000000000000000000000"}) {
    maven.on("GET", sha1_path(), Reply::text(200, body));
    EXPECT_EQ(install(), kNoDigest) << body;
  }

  // A companion that names another digest: the download is deleted. A stale copy of the
  // installer in the cache is deleted first and never trusted.
  testing::write_file(installer(), "stale");
  world_.set_forge_sha1_wrong(true);
  EXPECT_EQ(install(),
            "Установщик Forge повреждён или подменён: контрольная сумма не совпала. Попробуй ещё "
            "раз.");
  EXPECT_FALSE(fs::exists(installer()));

  // Upper-case digits followed by a file name, as some mavens write it.
  std::string upper = world_.forge_installer().sha1;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  maven.on("GET", sha1_path(),
           Reply::text(200, "\n " + upper + "  forge-1.20.1-47.4.13-installer.jar\n"));
  maven.clear_requests();
  ASSERT_EQ(install(), "");
  EXPECT_EQ(maven.count("GET", sha1_path()), 1u);
  EXPECT_TRUE(forge_version_present(ctx_));
}

TEST_F(ForgeInstallTest, EachInstallerFailureHasItsText) {
  // The stand-in's long output: 200 lines of 60 characters, then its error line.
  std::string long_out;
  for (int i = 0; i < 200; ++i) {
    char head[8];
    std::snprintf(head, sizeof head, "%05d ", i);
    long_out += head + std::string(53, 'x') + "\n";
  }
  const std::string long_text = long_out + "\ninstaller gave up after long output\n";
  const std::string long_tail(trim_ws(std::string_view(long_text).substr(long_text.size() - 240)));

  // The stand-in's opening lines (its Java and folder) come before the last ones.
  struct Case {
    InstallerMode mode;
    std::string starts;
    std::string ends;
  };
  const std::string certificate =
      "Java не доверяет сертификату Mojang. Для установки нужна Java 17 или 21, не Java 8. "
      "Выбери её в настройках и запусти снова.";
  const std::string killed_at = "\nTarget Directory: " + fs::absolute(ctx_.game_root).string();
  const Case cases[] = {
      // Killed at its first write of the version file (left empty), and failed after writing it
      // (its library never fetched): both leave a version file that is no install.
      {InstallerMode::cut_version, "Forge не создал профиль. Код -1. ", killed_at},
      {InstallerMode::fail_after_version, "Forge не создал профиль. Код 1. ",
       "\nFailed to download library: "
       "net/minecraftforge/forge/1.20.1-47.4.13/forge-1.20.1-47.4.13-universal.jar"},
      {InstallerMode::no_profile,
       "Forge не создал профиль. Код 0. JVM info: ", "\nProcessor skipped; nothing was installed"},
      {InstallerMode::certificate, certificate, certificate},
      {InstallerMode::signal,
       "Forge не создал профиль. Код -1. JVM info: ", "\nabout to be killed"},
      {InstallerMode::long_output, "Forge не создал профиль. Код 3. " + long_tail, long_tail},
  };
  // A profiles file of the player's own is never rewritten.
  testing::write_file(ctx_.game_root / "launcher_profiles.json", R"({"mine":true})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    OfflineWorld::script_installer(ctx_.game_root, c.mode);
    const std::string got = install();
    EXPECT_TRUE(starts_with(got, c.starts)) << got;
    EXPECT_TRUE(ends_with(got, c.ends)) << got;
    if (c.mode == InstallerMode::certificate || c.mode == InstallerMode::long_output) {
      EXPECT_EQ(got, c.starts);
    }
    EXPECT_FALSE(forge_version_present(ctx_));
    // The version file a failed run left (empty, or whole with every library there after the
    // run before) goes: nothing it wrote counts.
    EXPECT_FALSE(fs::exists(profile()));
  }
  EXPECT_EQ(testing::read_file(ctx_.game_root / "launcher_profiles.json"), R"({"mine":true})");

  EXPECT_EQ(install(dir_ / "no-java" / "java"),
            "Не запустился установщик Forge: программа не найдена");

  // Over what the failures left, the installer runs again and Forge is installed.
  OfflineWorld::script_installer(ctx_.game_root, InstallerMode::ok);
  EXPECT_EQ(install(), "");
  EXPECT_TRUE(forge_version_present(ctx_));
}

// Forge counts as installed only when its version file is whole and names the version, and every
// library it lists for this platform stands at its path, of its listed size.
TEST_F(ForgeInstallTest, InstalledOnlyWithAWholeVersionFileAndItsLibraries) {
  const std::string universal =
      "net/minecraftforge/forge/1.20.1-47.4.13/forge-1.20.1-47.4.13-universal.jar";
  const std::string by_name = "org/example/named/1.0/named-1.0.jar";
  const std::string mac_only = "org/example/maconly/1.0/maconly-1.0.jar";
  const json libraries =
      json::array({{{"name", "net.minecraftforge:forge:1.20.1-47.4.13:universal"},
                    {"downloads", {{"artifact", {{"path", universal}, {"url", ""}, {"size", 5}}}}}},
                   {{"name", "org.example:named:1.0"}},
                   {{"name", "org.example:maconly:1.0"},
                    {"downloads", {{"artifact", {{"path", mac_only}, {"size", 7}}}}},
                    {"rules", json::array({{{"action", "allow"}, {"os", {{"name", "osx"}}}}})}}});
  const json whole = {{"id", "1.20.1-forge-47.4.13"}, {"libraries", libraries}};
  const std::string whole_text = whole.dump();

  struct Case {
    std::string name;
    std::string version_text;                                // the version file's content
    std::vector<std::pair<std::string, std::string>> files;  // libraries below "libraries"
    bool folder_at_universal = false;
    bool installed;
  };
  const std::vector<std::pair<std::string, std::string>> both = {{universal, "12345"},
                                                                 {by_name, "x"}};
  json other_id = whole;
  other_id["id"] = "1.20.1-forge-47.4.12";
  json libraries_no_list = whole;
  libraries_no_list["libraries"] = "none";
  const Case cases[] = {
      {"whole", whole_text, both, false, true},
      {"empty version file", "", both, false, false},
      {"cut version file", whole_text.substr(0, whole_text.size() / 2), both, false, false},
      {"another id", other_id.dump(), both, false, false},
      {"libraries not a list", libraries_no_list.dump(), both, false, false},
      {"universal missing", whole_text, {{by_name, "x"}}, false, false},
      {"universal cut short", whole_text, {{universal, ""}, {by_name, "x"}}, false, false},
      {"universal a folder", whole_text, {{by_name, "x"}}, true, false},
      {"library by its name missing", whole_text, {{universal, "12345"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ctx_.game_root);
    testing::write_file(profile(), c.version_text);
    for (const auto& [rel, content] : c.files) {
      testing::write_file(ctx_.game_root / "libraries" / rel, content);
    }
    if (c.folder_at_universal) fs::create_directories(ctx_.game_root / "libraries" / universal);
    EXPECT_EQ(forge_version_present(ctx_), c.installed);
  }
}

TEST_F(ForgeInstallTest, VersionsThatAreNoPlainNamesAreRefusedFirst) {
  ctx_.forge_version = "../../../escaped";
  EXPECT_EQ(install(), "Недопустимая версия игры или Forge: 1.20.1-forge-../../../escaped");
  EXPECT_FALSE(forge_version_present(ctx_));
  EXPECT_EQ(world_.total_requests(), 0u);
  EXPECT_FALSE(fs::exists(data_));
}

}  // namespace
}  // namespace veltrin
