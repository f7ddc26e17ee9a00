// The play job's install step (the pack, Java 17 and the game's files fetched ahead beside it, the
// game files the pack ships, Forge, the record) against the offline world: for a pack that ships
// game files of its own, the bar never goes back, Java's check and unpacking show their own
// stages, no Java of the machine is started, the game files' stages come in their order
// after the pack's, and the game's own files end as the official ones. A pack that fails, or
// names another game version, calls off the work fetched ahead over a slow line at once; so does
// a Java that fails, for the game's files and for the pack still on its way, and so do game files
// that fail, for Java still on its way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/zip_fixtures.h"
#include "play/play_job.h"
#include "provision/game_files.h"
#include "provision/java_discovery.h"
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
  InstallSteps() { use_world_pack(); }

  // Every progress event as "text|value".
  std::vector<std::string> progress_lines() const {
    std::vector<std::string> out;
    for (const json& p : progress()) {
      out.push_back(p["text"].get<std::string>() + "|" + std::to_string(p["value"].get<int>()));
    }
    return out;
  }

  // A pack of ten mods whose "mmc-pack.json" names `minecraft_version`.
  static std::string pack_naming(const std::string& minecraft_version) {
    std::vector<RawEntry> entries = {
        stored("mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":")" +
                                    minecraft_version +
                                    R"("},{"uid":"net.minecraftforge","version":"47.4.13"}]})")};
    for (int i = 0; i < 10; ++i) {
      entries.push_back(stored("minecraft/mods/mod" + std::to_string(i) + ".jar", "jar"));
    }
    return build_zip(entries);
  }

  // The game's hosts as a slow home line: Java's runtime alone would take about 20 s.
  void slow_line() {
    for (WorldHost h : {WorldHost::adoptium_binaries, WorldHost::client, WorldHost::libraries,
                        WorldHost::resources}) {
      world_.host(h).set_rate(256 * 1024);
    }
  }

  // Whether a range's part file with some of its bytes stands anywhere below `root`.
  static bool has_part_file(const std::filesystem::path& root) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      const bool range_part = ext.size() > 5 && ext.rfind(".part", 0) == 0 &&
                              std::isdigit(static_cast<unsigned char>(ext[5]));
      std::error_code size_ec;
      if (range_part && it->is_regular_file() &&
          std::filesystem::file_size(it->path(), size_ec) > 0 && !size_ec) {
        return true;
      }
    }
    return false;
  }

  // Whether any progress event names one of the provisioning stages fetched ahead.
  bool shows_work_fetched_ahead() const {
    for (const json& p : progress()) {
      const std::string text = p["text"];
      for (const char* label : {"Java", "Minecraft", "библиотек", "ресурсов"}) {
        if (text.find(label) != std::string::npos) return true;
      }
    }
    return false;
  }

  // Runs the install while `held` holds its stalled replies. A guard lets them go after a minute,
  // so that an install waiting for them still ends; `held_throughout` tells whether the install
  // came back before that. `lines_at_return`: every request of the world when it came back.
  Status install_while_held(WorldHost held, bool& held_throughout,
                            std::vector<std::string>& lines_at_return) {
    std::mutex mu;
    std::condition_variable cv;
    bool returned = false;
    bool let_go = false;
    std::thread guard([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return returned; })) return;
      let_go = true;
      lock.unlock();
      world_.host(held).release_stalls();
    });
    Status s = default_play_job_steps().install(app_, ctx_, JobMode::kPlay);
    lines_at_return = world_.request_lines();
    {
      const std::lock_guard<std::mutex> lock(mu);
      returned = true;
      held_throughout = !let_go;
    }
    cv.notify_all();
    guard.join();
    return s;
  }

  // Forge's installer and the finishing record write below the data folder only.
  testing::ScopedEnv home_{"HOME", (dir_ / "home").string()};
};

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST_F(InstallSteps, AFailedPackCallsOffTheWorkFetchedAheadAndFailsAtOnce) {
  const std::string pack = pack_naming("1.20.1");
  const struct Case {
    const char* what;
    bool missing;        // the archive answers 404
    std::string sha256;  // the record's digest of the archive
    std::string shown;   // the start of the failure text
  } cases[] = {
      {"404 for the pack archive", true, "", "На сервере 127.0.0.1:"},
      {"an archive with another digest", false, std::string(64, 'b'),
       "Архив сборки повреждён или подменён: SHA-256 не совпал."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(data_);
    app_.clear();
    slow_line();
    // The pack's answer waits until every range of Java's runtime is on its way; the pack then
    // fails as soon as it is answered (a small archive arrives at once).
    std::atomic<Clock::time_point> answered{};
    world_.host(WorldHost::meta).on("GET", "/pack.zip", [&](const testing::RecordedRequest&) {
      world_.host(WorldHost::adoptium_binaries)
          .wait_for("GET", world_.runtime_archive().path, 7, std::chrono::seconds(20));
      // A range's part file is made when its answer's head arrives, which can come well after
      // the request on a slow (instrumented) build: wait for some bytes in one, so there is a
      // part to keep.
      for (int i = 0; i < 400 && !has_part_file(ctx_.game_root / "runtime"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      answered = Clock::now();
      return c.missing ? testing::Reply::text(404, "not here")
                       : testing::Reply::text(200, pack, "application/zip");
    });
    ctx_.sha256 = c.sha256;
    world_.host(WorldHost::adoptium_binaries).clear_requests();
    const Clock::time_point started = Clock::now();
    Status s = default_play_job_steps().install(app_, ctx_, JobMode::kPlay);
    const Clock::time_point ended = Clock::now();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message.rfind(c.shown, 0), 0u) << s.error().message;
    // The failure came back before Java's download over the slow line could end (its part file
    // stays, below), and nothing of it was asked for after.
    const size_t java_requests =
        world_.host(WorldHost::adoptium_binaries).count("GET", world_.runtime_archive().path);
    std::cout << c.what << ": the failure came back " << seconds_between(answered.load(), ended)
              << " s after the pack's answer (" << seconds_between(started, ended)
              << " s in all)\n";
    EXPECT_FALSE(world_.host(WorldHost::adoptium_binaries)
                     .wait_for("GET", world_.runtime_archive().path, java_requests + 1,
                               std::chrono::milliseconds(300)))
        << "Java's download asked for more after the failure";
    // Nothing of the work called off reached the bar, and what Java's download had of its
    // ranges stays for the next run.
    EXPECT_FALSE(shows_work_fetched_ahead());
    EXPECT_TRUE(has_part_file(ctx_.game_root / "runtime")) << "no part file below runtime/";
    EXPECT_FALSE(std::filesystem::exists(ctx_.instance_dir / "pack-meta.json"));
  }
}

TEST_F(InstallSteps, AFailedJavaCallsOffTheGameFilesFetchedAhead) {
  slow_line();
  world_.host(WorldHost::adoptium_api)
      .on("GET", "/v3/assets/latest/17/hotspot", testing::Reply::json(500, {{"error", "down"}}));
  world_.host(WorldHost::meta).serve_file("/pack.zip", pack_naming("1.20.1"));
  const Clock::time_point started = Clock::now();
  Status s = default_play_job_steps().install(app_, ctx_, JobMode::kPlay);
  const double took = seconds_between(started, Clock::now());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("(ошибка 500)"), std::string::npos) << s.error().message;
  // The failure came back before the game's files over the slow line could end, and nothing of
  // them was asked for after it.
  std::cout << "the failure came back after " << took << " s\n";
  EXPECT_FALSE(game_files_ready(ctx_));
  const std::vector<WorldHost> game_hosts = {WorldHost::client, WorldHost::libraries,
                                             WorldHost::resources};
  std::vector<size_t> asked;
  for (WorldHost h : game_hosts) asked.push_back(world_.host(h).requests().size());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (size_t i = 0; i < game_hosts.size(); ++i) {
    EXPECT_EQ(world_.host(game_hosts[i]).requests().size(), asked[i]) << "host " << i;
  }
  for (const json& p : progress()) {
    EXPECT_EQ(p["text"].get<std::string>().find("Загрузка Minecraft"), std::string::npos);
  }
}

TEST_F(InstallSteps, AFailedJavaEndsTheInstallWhileThePackIsOnItsWay) {
  // The pack's body stops after its first 64 KiB and is held there.
  std::vector<RawEntry> entries = {
      stored("mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.20.1"}]})"),
      stored("minecraft/config/large.bin", std::string(1 << 20, 'x'))};
  testing::Reply held = testing::Reply::text(200, build_zip(entries), "application/zip");
  held.stall_after = 64 * 1024;
  world_.host(WorldHost::meta).on("GET", "/pack.zip", held);
  // Java's answer waits until the pack was asked for, then is a 404.
  world_.host(WorldHost::adoptium_api)
      .on("GET", "/v3/assets/latest/17/hotspot", [&](const testing::RecordedRequest&) {
        world_.host(WorldHost::meta).wait_for("GET", "/pack.zip", 1, std::chrono::seconds(20));
        return testing::Reply::json(404, {{"error", "none"}});
      });

  bool held_throughout = false;
  std::vector<std::string> lines_at_return;
  Status s = install_while_held(WorldHost::meta, held_throughout, lines_at_return);
  ASSERT_FALSE(s);
  std::string requests;
  for (const std::string& line : lines_at_return) requests += "\n  " + line;
  EXPECT_NE(s.error().message.find("(ошибка 404)"), std::string::npos)
      << s.error().message << requests;
  // Java's sentence came while the pack was still held, and nothing asked for more after it.
  EXPECT_TRUE(held_throughout) << "the failure came only once the pack was let go";
  world_.host(WorldHost::meta).release_stalls();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(world_.request_lines(), lines_at_return);
  // Nothing of the pack reached the instance.
  EXPECT_FALSE(std::filesystem::exists(ctx_.instance_dir / "mods"));
  EXPECT_FALSE(std::filesystem::exists(ctx_.instance_dir / "pack-meta.json"));
}

TEST_F(InstallSteps, FailedGameFilesEndTheInstallWhileJavaIsOnItsWay) {
  // Java over a slow line (about 20 s); one of the game's libraries answers 404 once every range
  // of Java's runtime is on its way.
  world_.host(WorldHost::adoptium_binaries).set_rate(256 * 1024);
  const auto on_linux = std::find_if(world_.libraries().begin(), world_.libraries().end(),
                                     [](const testing::WorldLibrary& l) { return l.on_linux; });
  ASSERT_NE(on_linux, world_.libraries().end());
  world_.host(WorldHost::libraries)
      .on("GET", on_linux->file.path, [&](const testing::RecordedRequest&) {
        world_.host(WorldHost::adoptium_binaries)
            .wait_for("GET", world_.runtime_archive().path, 7, std::chrono::seconds(20));
        for (int i = 0; i < 400 && !has_part_file(ctx_.game_root / "runtime"); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return testing::Reply::text(404, "not here");
      });
  world_.host(WorldHost::meta).serve_file("/pack.zip", pack_naming("1.20.1"));

  Status s = default_play_job_steps().install(app_, ctx_, JobMode::kPlay);
  const std::vector<std::string> lines_at_return = world_.request_lines();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("404"), std::string::npos) << s.error().message;
  // The failure came before Java's own end: its runtime is not in place, what its ranges had
  // stays for the next run, and nothing asked for more after it.
  EXPECT_FALSE(std::filesystem::exists(locate_java_in_runtime(ctx_.game_root)));
  EXPECT_TRUE(has_part_file(ctx_.game_root / "runtime")) << "no part file below runtime/";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(world_.request_lines(), lines_at_return);
  EXPECT_FALSE(std::filesystem::exists(ctx_.instance_dir / "pack-meta.json"));
}

TEST_F(InstallSteps, AnArchiveNamingAnotherGameVersionCallsOffTheRecordsVersion) {
  // The record names a version whose document never comes; the archive names the world's.
  ctx_.minecraft_version = "1.20";
  const std::string held = "/v1/packages/" + std::string(40, '0') + "/1.20.json";
  world_.host(WorldHost::meta).on("GET", held, testing::Reply::stalled());
  world_.host(WorldHost::meta).serve_file("/pack.zip", pack_naming("1.20.1"));

  const Clock::time_point started = Clock::now();
  Status s = default_play_job_steps().install(app_, ctx_, JobMode::kPlay);
  const double took = seconds_between(started, Clock::now());
  ASSERT_TRUE(s) << s.error().message;
  std::cout << "installed the archive's version in " << took << " s\n";
  // The document of the record's version is held for as long as the fixture lives: work that
  // waited for it would end only by the read time-out, and then ask again (a document has up to
  // four attempts). Work called off asks no more.
  EXPECT_LE(world_.host(WorldHost::meta).count("GET", held), 1u);
  EXPECT_EQ(ctx_.minecraft_version, "1.20.1");
  EXPECT_TRUE(game_files_ready(ctx_));

  // The archive's version came with its stages shown, in order, after Java's.
  const std::vector<std::string> starts = {"Загрузка Java · 0%|62", "Загрузка Minecraft · 0%|70",
                                           "Загрузка библиотек · 0%|73",
                                           "Загрузка ресурсов · 0%|78", "Готово. Можно играть.|98"};
  const std::vector<std::string> lines = progress_lines();
  size_t at = 0;
  std::string shown;
  for (const std::string& line : lines) {
    shown += "\n  " + line;
    if (at < starts.size() && line == starts[at]) ++at;
  }
  EXPECT_EQ(at, starts.size()) << "missing or out of order from " << starts[at % starts.size()]
                               << " in:" << shown;
}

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
  // A Java of the machine that notes every start: the install uses the runtime it provides, so
  // it never starts this one.
  const fs::path machine_java = dir_ / "machine-jdk/bin/java";
  const fs::path machine_runs = dir_ / "machine-java-runs";
  testing::write_file(machine_java, "#!/bin/sh\necho run >> '" + machine_runs.string() +
                                        "'\necho 'openjdk version \"21.0.1\"' >&2\n");
  fs::permissions(machine_java, fs::perms::owner_all);
  testing::ScopedEnv java_home("JAVA_HOME", (dir_ / "machine-jdk").string());

  Status s = default_play_job_steps().install(app_, ctx_, JobMode::kPlay);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(fs::exists(machine_runs)) << "a Java of the machine the install does not use ran";

  // The bar: the pack's stages, the game files it ships (60), Java, the game's files, Forge, and
  // never a value below one shown before it.
  const std::vector<std::string> lines = progress_lines();
  std::string shown;
  for (const std::string& line : lines) shown += "\n  " + line;
  const std::vector<std::string> starts = {
      "Установка сборки · 0%|45",   "Установка Forge из сборки…|60", "Загрузка Java · 0%|62",
      "Проверка Java · 0%|70",      "Распаковка Java · 0%|70",       "Загрузка Minecraft · 0%|70",
      "Загрузка библиотек · 0%|73", "Загрузка ресурсов · 0%|78",     "Загрузка Forge · 0%|90",
      "Готово. Можно играть.|98"};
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
