// Game provisioning end to end against the offline world, in the play job's order: an
// empty data folder becomes a complete game root (Java runtime, version files, libraries,
// assets, Forge profile, agent), and a second run finds everything in place and sends no request.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <set>

#include "core/write_back.h"
#include "play/progress_stages.h"
#include "provision/agent.h"
#include "provision/forge_install.h"
#include "provision/game_files.h"
#include "provision/java_discovery.h"
#include "provision/java_provision.h"
#include "provision/provision_game.h"
#include "provision/provision_world.h"
#include "security/digest.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::OfflineWorld;

class ProvisioningTest : public testing::ProvisionWorld {
 protected:
  // Java 17 and the game's provisioning as the play job runs them, then the agent; the Forge
  // installer's Java is chosen among the game root's runtimes only, so the machine's own JDKs
  // play no part.
  void provision() {
    ASSERT_TRUE(ensure_java17(app_, ctx_, java_stages()));
    Status s = provision_game(app_, *client(), ctx_, provision_stages(), JavaSearch{});
    ASSERT_TRUE(s) << s.error().message;
    auto agent = ensure_authlib_injector(ctx_.cache_dir);
    ASSERT_TRUE(agent) << agent.error().message;
  }
};

TEST_F(ProvisioningTest, EmptyDataFolderToCompleteGameRootThenNoRequest) {
  ASSERT_FALSE(fs::exists(data_));
  std::optional<WriteBackSet> written(std::in_place);
  provision();
  if (HasFatalFailure()) return;

  // Every file provisioning left is in the install's flush, whoever wrote it (our engines, tar,
  // the Forge installer), so the pack cannot be marked ready before they are on disk.
  std::set<std::string> noted;
  for (const std::string& p : written->paths()) noted.insert(fs::relative(p, data_).string());
  std::vector<std::string> missed;
  for (const std::string& f : files_below(data_)) {
    if (!noted.count(f)) missed.push_back(f);
  }
  EXPECT_EQ(missed, std::vector<std::string>{});
  EXPECT_TRUE(written->flush());
  written.reset();

  const fs::path root = ctx_.game_root;
  // Java: the unpacked runtime runs as Java 17 and is the one the game will use.
  const fs::path java = locate_java_in_runtime(root);
  EXPECT_EQ(java, temurin_runtime_dir(root) / std::string(OfflineWorld::kRuntimeTopFolder) / "bin" /
                      "java");
  EXPECT_EQ(find_usable_java(ctx_.java_path, root), java);
  // Version files, the libraries of this platform, every asset object.
  EXPECT_TRUE(version_files_present(ctx_));
  EXPECT_TRUE(minecraft_version_complete(ctx_));
  for (const auto& lib : world_.libraries()) {
    if (lib.on_linux) {
      EXPECT_EQ(sha1_file_hex(root / "libraries" / lib.path), lib.file.sha1) << lib.name;
    }
  }
  // Forge, installed by the downloaded runtime, and its seeded profiles file.
  EXPECT_TRUE(forge_version_present(ctx_));
  EXPECT_TRUE(fs::exists(root / "launcher_profiles.json"));
  EXPECT_EQ(fs::path(OfflineWorld::installer_run(root)["java_home"].get<std::string>()),
            java.parent_path().parent_path());
  // The agent in the shared cache folder.
  EXPECT_EQ(sha256_file_hex(ctx_.cache_dir / "authlib-injector.jar"), world_.agent().sha256);
  // Nothing outside the data folder but the world's own scratch.
  for (const auto& f : files_below(dir_.path())) {
    EXPECT_TRUE(f.rfind("data/", 0) == 0 || f.rfind("scratch/", 0) == 0) << f;
  }

  // The request record of the first run, by host.
  const auto first = world_.request_counts();
  std::cout << "provisioning requests by host:";
  for (const auto& [host, n] : first) std::cout << " " << host << "=" << n;
  std::cout << " total=" << world_.total_requests() << "\n";
  EXPECT_EQ(first.at("meta"), 3u);  // manifest, version document, asset index
  EXPECT_EQ(first.at("resources"), world_.unique_asset_objects());
  EXPECT_EQ(first.at("adoptium_api"), 1u);
  EXPECT_EQ(first.at("agent"), 1u);
  EXPECT_EQ(world_.host(testing::WorldHost::forge_maven)
                .count("GET", world_.forge_installer().path + ".sha1"),
            0u);  // the built-in digest

  // Everything in place: the second run asks nothing of anyone and shows nothing.
  world_.clear_requests();
  app_.clear();
  provision();
  EXPECT_EQ(world_.request_lines(), std::vector<std::string>{});
  EXPECT_EQ(world_.total_requests(), 0u);
  EXPECT_TRUE(progress().empty());

  // Forge missing and no Java to run its installer: the game's files are not asked after again,
  // and the failure names the setting.
  const std::string forge = forge_version_id(ctx_.minecraft_version, ctx_.forge_version);
  fs::remove(root / "versions" / forge / (forge + ".json"));
  fs::remove_all(temurin_runtime_dir(root));
  Status s = provision_game(app_, *client(), ctx_, provision_stages(), JavaSearch{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Не найдена Java 17. Выбери её в настройках");
  EXPECT_EQ(world_.total_requests(), 0u);
}

}  // namespace
}  // namespace veltrin
