#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "archive/zip_fixtures.h"
#include "config/pack_meta_file.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/shared_state.h"
#include "core/write_back.h"
#include "install/install_driver.h"
#include "install/pack_current.h"
#include "install/pack_fetch.h"
#include "install/pack_files.h"
#include "net/install_client.h"
#include "play/progress_stages.h"
#include "support/fake_clock.h"
#include "support/https_fixture.h"
#include "support/recording_app.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::HttpsFixture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using zip_testing::build_zip;
using zip_testing::RawEntry;
using zip_testing::stored;

// A pack archive: "mmc-pack.json" naming `minecraft`, `jars` mods in the pack folder "minecraft",
// an icon, overrides with a config file, and `more`.
std::string pack_zip(int jars, const std::string& minecraft = "1.20.1",
                     std::vector<RawEntry> more = {}) {
  std::vector<RawEntry> entries = {
      stored("mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":")" + minecraft +
                                  R"("},{"uid":"net.minecraftforge","version":"47.4.13"}]})"),
      stored("icon.png", "icon"),
      stored("overrides/config/pack.cfg", "from overrides"),
  };
  for (int i = 0; i < jars; ++i) {
    entries.push_back(stored("minecraft/mods/mod" + std::to_string(i) + ".jar", "jar"));
  }
  entries.insert(entries.end(), more.begin(), more.end());
  return build_zip(entries);
}

class InstallDriver : public ::testing::Test {
 protected:
  InstallDriver()
      : home_("HOME", (tmp_ / "home").string()), builtin_(json{{"ca_file", web_.ca_file()}}) {
    reset_shared_state_for_tests();
    ctx_.id = "tfg";
    ctx_.name = "TFG";
    ctx_.version = "1.0";
    ctx_.build = 2;
    ctx_.minecraft_version = "1.20.1";
    ctx_.forge_version = "47.4.13";
    ctx_.url = web_.url("/pack.zip");
    ctx_.update_paths = {"mods", "config"};
    ctx_.game_root = tmp_ / "data/minecraft";
    ctx_.instance_dir = tmp_ / "data/instances/tfg";
    ctx_.cache_dir = tmp_ / "data/cache";
  }

  // One install as the play job runs it, with the provisioning between the two halves recorded
  // (and the record checked to be still absent there).
  Status install() {
    calls_.clear();
    app_.clear();
    web_.clear_requests();
    PackInstall pack_install(install_stages());
    auto client = build_http_client();
    if (!client) return client.error();
    if (Status s = pack_install.apply(app_, **client, ctx_); !s) return s;
    if (Result<bool> added = pack_install.add_game_files_from_pack(ctx_); !added) {
      return added.error();
    }
    calls_.push_back("provision " + ctx_.minecraft_version +
                     (fs::exists(ctx_.instance_dir / "pack-meta.json") ? " recorded" : ""));
    if (provision_) provision_();
    return pack_install.finish(app_, ctx_);
  }
  // Stage starts and milestones (the throttled steps left out).
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    for (const json& p : app_.payloads("launcher-progress")) {
      const std::string text = p["text"];
      if (text.find("· 0%") != std::string::npos || text.find('%') == std::string::npos) {
        out.push_back(text + "|" + std::to_string(p["value"].get<uint64_t>()));
      }
    }
    return out;
  }
  json meta() const {
    return read_json_or_empty(ctx_.instance_dir / "pack-meta.json", kPackMetaFileMaxBytes);
  }

  TempDir tmp_;
  ScopedEnv home_;
  HttpsFixture web_;
  testing::ScopedBuiltin builtin_;
  testing::FakeClock clock_{std::chrono::milliseconds(300)};
  testing::RecordingApp app_;
  PackContext ctx_;
  std::vector<std::string> calls_;
  std::function<void()> provision_;  // the provisioning's own work, when a test gives it
};

TEST_F(InstallDriver, FreshInstallThenCurrentThenUpdate) {
  // Fresh: the pack's game version reaches the provisioning steps and the record.
  web_.serve_file("/pack.zip", pack_zip(10, "1.19.2"));
  {
    // Every file the install leaves in the cache and the instance was in its flush, the archive
    // too: a power loss after the record must not cost the next play its download.
    WriteBackSet written;
    ASSERT_TRUE(install().ok());
    const std::vector<std::string> noted = written.paths();
    std::vector<std::string> missed;
    for (const fs::path& root : {ctx_.cache_dir, ctx_.instance_dir}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string p = e.path().lexically_normal().string();
        if (e.is_regular_file() && !std::binary_search(noted.begin(), noted.end(), p)) {
          missed.push_back(p);
        }
      }
    }
    EXPECT_EQ(missed, std::vector<std::string>{});
  }
  // The pack's game version reaches the provisioning, and no record is there yet.
  EXPECT_EQ(calls_, std::vector<std::string>{"provision 1.19.2"});
  const std::vector<std::string> got = milestones();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 2], "Установка сборки · 0%|45");
  EXPECT_EQ(got.back(), "Готово. Можно играть.|98");
  EXPECT_EQ(meta(), (json{{"build", 2},
                          {"forge", "47.4.13"},
                          {"id", "tfg"},
                          {"installed_version", "1.0"},
                          {"layout", "5"},
                          {"minecraft", "1.19.2"},
                          {"name", "TFG"}}));
  EXPECT_EQ(count_jar_files(ctx_.instance_dir / "mods"), 10u);
  EXPECT_EQ(read_file(ctx_.instance_dir / "icon.png"), "icon");
  EXPECT_EQ(read_file(ctx_.instance_dir / "config/pack.cfg"), "from overrides");
  EXPECT_EQ(ctx_.minecraft_version, "1.19.2");

  // Current: the archive is reused without a request, no pack-file step runs, the record is
  // not rewritten, and the provisioning still runs (with the old record in place).
  json renamed = meta();
  renamed["name"] = "Old";
  write_file(ctx_.instance_dir / "pack-meta.json", renamed.dump());
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(web_.requests().size(), 0u);
  EXPECT_EQ(calls_, std::vector<std::string>{"provision 1.19.2 recorded"});
  EXPECT_EQ(milestones(), std::vector<std::string>{"Готово. Можно играть.|98"});
  EXPECT_EQ(meta()["name"], "Old");

  // A new build over 10 jars is an update, which keeps the player's settings.
  ctx_.build = 3;
  web_.serve_file("/pack.zip", pack_zip(12));
  ASSERT_TRUE(install().ok());
  const std::vector<std::string> update = milestones();
  EXPECT_NE(std::find(update.begin(), update.end(),
                      "Обновление сборки · 0% (настройки и карты сохраняются)|45"),
            update.end());
  EXPECT_EQ(meta()["build"], 3);
  EXPECT_EQ(meta()["minecraft"], "1.20.1");
}

TEST_F(InstallDriver, AnArchiveWithoutModsIsDroppedAndNamed) {
  web_.serve_file("/pack.zip",
                  build_zip({stored("mmc-pack.json", "{}"), stored("stuff/readme.txt", "hi"),
                             stored("minecraft/mods/only.jar", "jar")}));
  auto r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("В архиве нет папки mods. Нашёл: ", 0), 0u)
      << r.error().message;
  EXPECT_NE(r.error().message.find("stuff"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(ctx_.cache_dir / "modpack.zip"));
  EXPECT_FALSE(fs::exists(ctx_.cache_dir / "pack-stamp.txt"));
  EXPECT_FALSE(fs::exists(ctx_.instance_dir / "pack-meta.json"));
  EXPECT_TRUE(calls_.empty());
}

// An update notes for its flush what it removes, so that the folder that held it is synced and the
// file cannot come back after a power loss under a ready pack, and every file it finds whole and
// keeps (the pack's files, its overrides, the game files it ships), which an earlier run that was
// killed may have written without a flush.
TEST_F(InstallDriver, AnUpdateNotesWhatItRemovesAndWhatItKeeps) {
  const std::vector<RawEntry> game_files = {stored("minecraft/libraries/l.jar", "lib")};
  web_.serve_file("/pack.zip", pack_zip(12, "1.20.1", game_files));
  ASSERT_TRUE(install().ok());
  ctx_.build = 3;
  web_.serve_file("/pack.zip", pack_zip(11, "1.20.1", game_files));
  WriteBackSet written;
  ASSERT_TRUE(install().ok());

  const fs::path mods = ctx_.instance_dir / "mods";
  EXPECT_FALSE(fs::exists(mods / "mod11.jar"));
  const std::vector<std::string> noted = written.paths();
  for (const fs::path& path :
       {mods / "mod11.jar", mods / "mod0.jar", ctx_.instance_dir / "config/pack.cfg",
        ctx_.game_root / "libraries/l.jar"}) {
    EXPECT_TRUE(std::binary_search(noted.begin(), noted.end(), path.lexically_normal().string()))
        << path;
  }
}

// A file the install cannot make durable fails it before the record: its pack must not count as
// ready while that file could come back empty after a power loss.
TEST_F(InstallDriver, AFailedFlushWritesNoRecord) {
  web_.serve_file("/pack.zip", pack_zip(10));
  write_file(tmp_ / "not-a-folder", "x");
  const fs::path unsyncable = tmp_ / "not-a-folder/game.jar";  // its sync fails: ENOTDIR
  provision_ = [&] { file_kept(unsyncable); };                 // noted in the install's set

  Status s = install();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "Не удалось сохранить файлы сборки на диск: на месте папки стоит файл");
  EXPECT_EQ(s.error().detail, unsyncable.string() + ": " + errno_text(ENOTDIR));
  EXPECT_FALSE(fs::exists(ctx_.instance_dir / "pack-meta.json"));
}

// The player keeps the instance's "config" and the game's "libraries" in folders of their own,
// linked in. All three copies of an install (the pack's files, its overrides, the game files it
// ships) go into those folders through the links, the links stay links, and "pack-files.json"
// records exactly the pack files that were placed: not d.toml, whose name holds the player's
// folder.
TEST_F(InstallDriver, CopiesGoThroughThePlayersLinkedFolders) {
  std::vector<RawEntry> entries = {
      stored("minecraft/config/c.toml", "pack c"), stored("minecraft/config/d.toml", "pack d"),
      stored("overrides/config/o.toml", "override o"), stored("minecraft/libraries/l.jar", "lib")};
  for (int i = 0; i < 10; ++i) {
    entries.push_back(stored("minecraft/mods/mod" + std::to_string(i) + ".jar", "jar"));
  }
  web_.serve_file("/pack.zip", build_zip(entries));
  ctx_.update_rules = parse_update_rules(json{{"replace", {"mods"}}, {"add_missing", {"config"}}});
  const fs::path mine = tmp_ / "mine";
  write_file(mine / "config/own.toml", "mine");
  fs::create_directories(mine / "config/d.toml");
  fs::create_directories(mine / "libraries");
  fs::create_directories(ctx_.instance_dir);
  fs::create_directories(ctx_.game_root);
  fs::create_directory_symlink(mine / "config", ctx_.instance_dir / "config");
  fs::create_directory_symlink(mine / "libraries", ctx_.game_root / "libraries");

  ASSERT_TRUE(install().ok());
  ASSERT_TRUE(fs::is_symlink(ctx_.instance_dir / "config"));
  ASSERT_TRUE(fs::is_symlink(ctx_.game_root / "libraries"));
  EXPECT_EQ(fs::read_symlink(ctx_.instance_dir / "config"), mine / "config");
  EXPECT_EQ(fs::read_symlink(ctx_.game_root / "libraries"), mine / "libraries");
  EXPECT_EQ(read_file(mine / "config/c.toml"), "pack c");
  EXPECT_EQ(read_file(mine / "config/o.toml"), "override o");
  EXPECT_EQ(read_file(mine / "config/own.toml"), "mine");
  EXPECT_TRUE(fs::is_directory(mine / "config/d.toml"));
  EXPECT_EQ(read_file(mine / "libraries/l.jar"), "lib");
  const json index =
      read_json_or_empty(ctx_.instance_dir / "pack-files.json", kPackListFileMaxBytes);
  std::vector<std::string> recorded;
  for (const auto& [path, digest] : index["files"].items()) recorded.push_back(path);
  std::vector<std::string> placed = {"config/c.toml"};
  for (int i = 0; i < 10; ++i) placed.push_back("mods/mod" + std::to_string(i) + ".jar");
  EXPECT_EQ(recorded, placed);
}

// An install killed after the extraction, before any flush, can leave extracted files that a power
// loss cut short; a repair meets whatever damage the cache holds. Neither copies a damaged file:
// an extraction whose files are copied again is checked against its archive, and fetched afresh
// when it does not match.
TEST_F(InstallDriver, AResumeOrARepairNeverCopiesADamagedExtraction) {
  web_.serve_file("/pack.zip", pack_zip(10));
  const fs::path extracted_mod = ctx_.cache_dir / "pack_extract/minecraft/mods/mod3.jar";
  const fs::path mod = ctx_.instance_dir / "mods/mod3.jar";
  {
    // The first install, killed right after its extraction (stamp written, nothing flushed).
    auto client = build_http_client();
    ASSERT_TRUE(client);
    fs::create_directories(ctx_.cache_dir);
    ASSERT_TRUE(download_and_extract_pack(app_, **client, ctx_, install_stages().fetch));
  }
  fs::resize_file(extracted_mod, 0);
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(mod), "jar");
  EXPECT_GT(web_.requests().size(), 0u);  // fetched afresh
  EXPECT_EQ(read_file(extracted_mod), "jar");

  // An intact extraction is reused as it stands: a repair of the same version asks for nothing.
  PackMetaFile(ctx_.instance_dir).remove();
  fs::remove_all(ctx_.instance_dir / "mods");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(web_.requests().size(), 0u);
  EXPECT_EQ(read_file(mod), "jar");

  // The repair, as the play job runs it: the record and the mods go, then the install.
  fs::resize_file(extracted_mod, 0);
  fs::resize_file(mod, 0);
  PackMetaFile(ctx_.instance_dir).remove();
  fs::remove_all(ctx_.instance_dir / "mods");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(mod), "jar");
  EXPECT_GT(web_.requests().size(), 0u);
  EXPECT_TRUE(pack_is_current(ctx_.instance_dir, ctx_.version, ctx_.build));
}

// Version 1 (build 2): mods 0 to 11 and scripts/a.js; version 2 (build 3) changes mod1, drops
// mod11 and adds scripts/z.js. `broken` makes version 2 ship a file where the player keeps a file
// of the same name as its folder.
std::string two_version_pack(bool v2, bool broken = false) {
  std::vector<RawEntry> entries = {stored("mmc-pack.json", "{}"),
                                   stored("minecraft/scripts/a.js", "a")};
  for (int i = 0; i < (v2 ? 11 : 12); ++i) {
    entries.push_back(
        stored("minecraft/mods/mod" + std::to_string(i) + ".jar", v2 && i == 1 ? "jar v2" : "jar"));
  }
  if (v2) entries.push_back(stored("minecraft/scripts/z.js", "z"));
  if (broken) entries.push_back(stored("minecraft/scripts/sub/in.js", "in"));
  return build_zip(entries);
}

// From the first change an update makes to the instance until its new record, the pack is not
// ready: an update that stops half-way leaves no record of the old version over a mix of two, and
// the next install finishes it. A refusal known before any change (a player's folder where a pack
// file goes) changes nothing, the old record included.
TEST_F(InstallDriver, AnUpdateThatStopsHalfWayIsNeverTheOldVersionsReadyPack) {
  ctx_.update_rules = parse_update_rules(json{{"replace", {"mods"}}, {"merge", {"scripts"}}});
  web_.serve_file("/pack.zip", two_version_pack(false));
  ASSERT_TRUE(install().ok());
  const fs::path mods = ctx_.instance_dir / "mods";
  ASSERT_EQ(meta()["build"], 2);

  // Refused before any change: "scripts/z.js" is the player's folder.
  ctx_.build = 3;
  web_.serve_file("/pack.zip", two_version_pack(true));
  write_file(ctx_.instance_dir / "scripts/z.js/mine.js", "mine");
  Status refused = install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, folder_in_the_way_message(ctx_.instance_dir / "scripts/z.js"));
  EXPECT_EQ(read_file(mods / "mod1.jar"), "jar");
  EXPECT_TRUE(fs::exists(mods / "mod11.jar"));
  EXPECT_EQ(meta()["build"], 2);
  fs::remove_all(ctx_.instance_dir / "scripts/z.js");

  // Stopped half-way: the stale mod11 went and mod1 was replaced, then "scripts/sub" (the
  // player's file, where the pack needs a folder) stops the copy.
  ctx_.build = 4;
  web_.serve_file("/pack.zip", two_version_pack(true, true));
  write_file(ctx_.instance_dir / "scripts/sub", "mine");
  ASSERT_FALSE(install());
  EXPECT_FALSE(fs::exists(mods / "mod11.jar"));
  EXPECT_EQ(read_file(mods / "mod1.jar"), "jar v2");
  EXPECT_FALSE(PackMetaFile(ctx_.instance_dir).read().installed());
  EXPECT_FALSE(pack_is_current(ctx_.instance_dir, "1.0", 2));

  // The next install finishes the update.
  fs::remove(ctx_.instance_dir / "scripts/sub");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(meta()["build"], 4);
  EXPECT_EQ(read_file(mods / "mod1.jar"), "jar v2");
  EXPECT_EQ(read_file(ctx_.instance_dir / "scripts/z.js"), "z");
}

}  // namespace
}  // namespace veltrin
