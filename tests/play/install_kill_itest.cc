// The play job's install killed (SIGKILL, with tar and the Forge installer it started) at the
// moments after which a resumed install finds work done and keeps it: the Java runtime renamed
// into place, the game's files complete, the Forge profile written, the pack's extraction stamped.
// The next install completes the pack; every file under the data folder when it writes the record
// (the pack archive aside, which is checked before any later use) was in its flush, whichever run
// wrote it: a power loss right after the record cannot leave a ready pack with a file that
// comes back empty.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/zip_fixtures.h"
#include "core/write_back.h"
#include "install/pack_current.h"
#include "play/play_job.h"
#include "provision/forge_install.h"
#include "provision/game_files.h"
#include "provision/java_discovery.h"
#include "provision/java_provision.h"
#include "provision/provision_world.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::OfflineWorld;
using testing::WorldHost;
using zip_testing::build_zip;
using zip_testing::RawEntry;
using zip_testing::stored;

class InstallKill : public testing::ProvisionWorld {
 protected:
  InstallKill() {
    use_world_pack();
    std::vector<RawEntry> entries = {
        stored("mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.20.1"},)"
                                R"({"uid":"net.minecraftforge","version":"47.4.13"}]})"),
        stored("minecraft/config/pack.toml", "config")};
    for (int i = 0; i < 10; ++i) {
      entries.push_back(
          stored("minecraft/mods/mod" + std::to_string(i) + ".jar", "jar " + std::to_string(i)));
    }
    world_.host(WorldHost::meta).serve_file("/pack.zip", build_zip(entries));
    testing::write_file(builtin_file_, world_.builtin_values().dump());
  }

  // Runs the install in a child until `moment` holds, then kills it with what it started. False
  // when the install ended first.
  bool kill_install_at(const std::function<bool()>& moment) {
    testing::ChildProcess child(
        {VELTRIN_PLAY_INSTALL_CHILD, builtin_file_.string(), data_.string(), ctx_.url},
        dir_ / "child.log", 19, /*own_group=*/true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    std::optional<int> ended;
    while (!moment() && !(ended = child.poll()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (ended) return false;
    EXPECT_TRUE(WIFSIGNALED(child.kill_and_wait()));
    return true;
  }

  // Every file and link below the data folder, as full paths.
  std::vector<std::string> entries_below_data() const {
    std::vector<std::string> out;
    for (const std::string& rel : files_below(data_)) out.push_back((data_ / rel).string());
    return out;
  }

  testing::ScopedEnv home_{"HOME", (dir_ / "home").string()};
  fs::path builtin_file_ = dir_ / "builtin.json";
};

// One test for each moment: the four installs, killed and then resumed, take minutes on a loaded
// machine under a sanitizer, more than one test may.
class InstallKillAt : public InstallKill, public ::testing::WithParamInterface<std::string> {};

TEST_P(InstallKillAt, AResumedInstallFlushesWhatTheKilledOneLeft) {
  const std::string java = (temurin_runtime_dir(ctx_.game_root) /
                            std::string(OfflineWorld::kRuntimeTopFolder) / "bin" / "java")
                               .string();
  const struct {
    const char* name;
    std::function<bool()> moment;
  } moments[] = {
      {"java", [&] { return fs::exists(java); }},
      {"assets", [&] { return game_files_ready(ctx_); }},
      {"forge", [&] { return forge_version_present(ctx_); }},
      {"extraction", [&] { return fs::exists(ctx_.cache_dir / "pack-stamp.txt"); }},
  };
  for (const auto& m : moments) {
    if (m.name != GetParam()) continue;
    // The moment may pass faster than the watcher looks (the Forge profile is written last);
    // then the install is run again from an empty data folder.
    bool killed = false;
    for (int attempt = 0; attempt < 3 && !killed; ++attempt) {
      fs::remove_all(data_);
      killed = kill_install_at(m.moment);
    }
    ASSERT_TRUE(killed) << "the install ended before the kill: "
                        << testing::read_file(dir_ / "child.log");
    ASSERT_FALSE(fs::exists(ctx_.instance_dir / "pack-meta.json"));

    WriteBackSet written;  // the install's own set stays inactive: this one gets every note
    Status resumed = default_play_job_steps().install(app_, ctx_, JobMode::kPlay);
    ASSERT_TRUE(resumed) << resumed.error().message;
    ASSERT_TRUE(pack_is_current(ctx_.instance_dir, ctx_.version, ctx_.build));
    const std::vector<std::string> noted = written.paths();
    std::vector<std::string> missed;
    for (const std::string& path : entries_below_data()) {
      if (path == (ctx_.cache_dir / "modpack.zip").string() ||
          path == (ctx_.instance_dir / "pack-meta.json").string()) {
        continue;
      }
      if (!std::binary_search(noted.begin(), noted.end(), path)) missed.push_back(path);
    }
    EXPECT_EQ(missed, std::vector<std::string>{}) << missed.size() << " not in the flush";
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, InstallKillAt,
                         ::testing::Values("java", "assets", "forge", "extraction"),
                         [](const ::testing::TestParamInfo<std::string>& moment) {
                           return moment.param;
                         });

}  // namespace
}  // namespace veltrin
