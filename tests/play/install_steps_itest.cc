// The play job's install step (the pack, Java 17 and the game's files fetched ahead beside it, the
// game files the pack ships, Forge, the record) against the offline world, for a pack that ships
// game files of its own: the bar never goes back, the game files' stages come in their order
// after the pack's, and the game's own files end as the official ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/zip_fixtures.h"
#include "play/play_job.h"
#include "provision/provision_world.h"
#include "security/digest.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::OfflineWorld;
using testing::WorldHost;
using zip_testing::build_zip;
using zip_testing::RawEntry;
using zip_testing::stored;

class InstallSteps : public testing::ProvisionWorld {
 protected:
  InstallSteps() {
    ctx_.name = "TFG";
    ctx_.version = "1.0";
    ctx_.build = 1;
    ctx_.update_paths = {"mods", "config"};
    ctx_.url = world_.host(WorldHost::meta).url("/pack.zip");
  }

  // A pack of ten mods whose "minecraft" folder also holds `game_files` (path below the game
  // root, content).
  void serve_pack(const std::vector<std::pair<std::string, std::string>>& game_files) {
    std::vector<RawEntry> entries = {
        stored("mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.20.1"},)"
                                R"({"uid":"net.minecraftforge","version":"47.4.13"}]})")};
    for (int i = 0; i < 10; ++i) {
      entries.push_back(stored("minecraft/mods/mod" + std::to_string(i) + ".jar", "jar"));
    }
    for (const auto& [path, content] : game_files) {
      entries.push_back(stored("minecraft/" + path, content));
    }
    world_.host(WorldHost::meta).serve_file("/pack.zip", build_zip(entries));
  }

  // Every progress event as "text|value".
  std::vector<std::string> progress_lines() const {
    std::vector<std::string> out;
    for (const json& p : progress()) {
      out.push_back(p["text"].get<std::string>() + "|" + std::to_string(p["value"].get<int>()));
    }
    return out;
  }

  // Forge's installer and the finishing record write below the data folder only.
  testing::ScopedEnv home_{"HOME", (dir_ / "home").string()};
};

TEST_F(InstallSteps, APackShippingGameFilesKeepsTheBarInOrderAndTheOfficialFiles) {
  const std::string client_jar = "versions/" + std::string(OfflineWorld::kMinecraftVersion) + "/" +
                                 std::string(OfflineWorld::kMinecraftVersion) + ".jar";
  const auto on_linux = std::find_if(world_.libraries().begin(), world_.libraries().end(),
                                     [](const testing::WorldLibrary& l) { return l.on_linux; });
  ASSERT_NE(on_linux, world_.libraries().end());
  const testing::WorldLibrary& library = *on_linux;
  serve_pack({{client_jar, "a client jar of the pack's own"},
              {"libraries/" + library.path, "a library of the pack's own"},
              {"libraries/org/example/packonly/1.0/packonly-1.0.jar", "pack only"}});

  Status s = default_play_job_steps().install(app_, ctx_);
  ASSERT_TRUE(s) << s.error().message;

  // The bar: the pack's stages, the game files it ships (60), Java, the game's files, Forge, and
  // never a value below one shown before it.
  const std::vector<std::string> lines = progress_lines();
  std::string shown;
  for (const std::string& line : lines) shown += "\n  " + line;
  const std::vector<std::string> starts = {
      "Установка сборки · 0%|45",   "Установка Forge из сборки…|60", "Загрузка Java · 0%|62",
      "Загрузка Minecraft · 0%|70", "Загрузка библиотек · 0%|73",    "Загрузка ресурсов · 0%|78",
      "Загрузка Forge · 0%|90",     "Готово. Можно играть.|98"};
  size_t at = 0;
  for (const std::string& line : lines) {
    if (at < starts.size() && line == starts[at]) ++at;
  }
  EXPECT_EQ(at, starts.size()) << "missing or out of order from " << starts[at % starts.size()]
                               << " in:" << shown;
  int highest = 0;
  for (const json& p : progress()) {
    EXPECT_GE(p["value"].get<int>(), highest) << p["text"] << " in:" << shown;
    highest = std::max(highest, p["value"].get<int>());
  }

  // The game's own files are the official ones, as when the pack's were copied before the
  // game's files were fetched; a file the game does not name stays the pack's.
  EXPECT_EQ(sha1_file_hex(ctx_.game_root / client_jar), world_.client_jar().sha1);
  EXPECT_EQ(sha1_file_hex(ctx_.game_root / "libraries" / library.path), library.file.sha1);
  EXPECT_EQ(
      testing::read_file(ctx_.game_root / "libraries/org/example/packonly/1.0/packonly-1.0.jar"),
      "pack only");
}

}  // namespace
}  // namespace veltrin
