// ProvisionWorld: the fixture of the provisioning tests. An empty data folder, the offline world
// named by the built-in settings, a recording application handle, a fake clock (retries and
// progress throttling take no real time) and a pack context for the world's game and Forge
// versions with no Java chosen in the settings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "archive/zip_fixtures.h"
#include "config/pack_context.h"
#include "core/json.h"
#include "net/install_client.h"
#include "support/fake_clock.h"
#include "support/offline_world.h"
#include "support/recording_app.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin::testing {

class ProvisionWorld : public ::testing::Test {
 protected:
  ProvisionWorld() {
    ctx_.id = "tfg";
    ctx_.minecraft_version = std::string(OfflineWorld::kMinecraftVersion);
    ctx_.forge_version = std::string(OfflineWorld::kForgeVersion);
    ctx_.brand_name = "Veltrin";
    ctx_.game_root = data_ / "minecraft";
    ctx_.instance_dir = data_ / "instances" / "tfg";
    ctx_.cache_dir = data_ / "cache";
  }

  // Makes the context a pack "TFG" 1.0 (build 1) served by the world's meta host at "/pack.zip",
  // whose updates replace "mods" and "config": the pack the install tests play.
  void use_world_pack() {
    ctx_.name = "TFG";
    ctx_.version = "1.0";
    ctx_.build = 1;
    ctx_.update_paths = {"mods", "config"};
    ctx_.url = world_.host(WorldHost::meta).url("/pack.zip");
  }

  // Serves the world's pack, "/pack.zip": ten mods, and `game_files` (path below the game root,
  // content) in its "minecraft" folder.
  void serve_pack(const std::vector<std::pair<std::string, std::string>>& game_files = {}) {
    std::vector<zip_testing::RawEntry> entries = {zip_testing::stored(
        "mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.20.1"},)"
                         R"({"uid":"net.minecraftforge","version":"47.4.13"}]})")};
    for (int i = 0; i < 10; ++i) {
      entries.push_back(
          zip_testing::stored("minecraft/mods/mod" + std::to_string(i) + ".jar", "jar"));
    }
    for (const auto& [path, content] : game_files) {
      entries.push_back(zip_testing::stored("minecraft/" + path, content));
    }
    world_.host(WorldHost::meta).serve_file("/pack.zip", zip_testing::build_zip(entries));
  }

  // The install job's client for the world (the built-in CA file is the world's).
  HttpClient::Ptr client() {
    auto built = build_http_client();
    EXPECT_TRUE(built) << built.error().message;
    return built ? *built : nullptr;
  }

  // Every "launcher-progress" payload since the start or the last `app_.clear()`.
  std::vector<json> progress() const { return app_.payloads("launcher-progress"); }

  // Every file below `root`, as paths relative to it, sorted.
  static std::vector<std::string> files_below(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory()) out.push_back(std::filesystem::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
  OfflineWorld world_{dir_ / "scratch"};
  ScopedBuiltin builtin_{world_.builtin_values()};
  FakeClock clock_{std::chrono::milliseconds(300)};
  RecordingApp app_;
  PackContext ctx_;
};

}  // namespace veltrin::testing
