// The cost of the `state` command: a full LauncherState with five listed, installed packs whose
// readiness is judged with the machine's real Java 17. Prints the first call (which lists the
// machine's Java runtimes and runs `java -version` once) and the median of the following calls,
// against one run of `java -version`, the work the version cache saves on every call.
//
// Usage: state_snapshot_bench [RUNS]   (needs /usr/lib/jvm/java-17-openjdk-amd64)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/state_snapshot.h"
#include "config/config.h"
#include "core/data_dir.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using veltrin::json;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kJdk = "/usr/lib/jvm/java-17-openjdk-amd64";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 1 || !fs::is_regular_file(kJdk / "bin/java")) {
    std::fprintf(stderr, "usage: state_snapshot_bench [RUNS]; needs %s\n", kJdk.c_str());
    return 2;
  }
  veltrin::testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("JAVA_HOME");
  fs::path data = veltrin::data_dir();

  // The downloaded runtime is the machine's JDK; every pack is installed and current.
  fs::create_directories(data / "minecraft/runtime/temurin-17-x64");
  fs::create_directory_symlink(kJdk, data / "minecraft/runtime/temurin-17-x64/jdk-17");
  // Forge as its installer leaves it: a version file listing 45 libraries (as many as the real
  // one for this version), each there with its listed size; readiness reads the file and looks
  // at every library.
  json libraries = json::array();
  for (int i = 0; i < 45; ++i) {
    const std::string n = std::to_string(i);
    const std::string path = "org/example/lib" + n + "/1.0/lib" + n + "-1.0.jar";
    const std::string content(100 + i, 'x');
    veltrin::testing::write_file(data / "minecraft/libraries" / path, content);
    libraries.push_back({{"name", "org.example:lib" + n + ":1.0"},
                         {"downloads",
                          {{"artifact",
                            {{"path", path},
                             {"url", "https://maven.example/" + path},
                             {"sha1", std::string(40, 'a')},
                             {"size", content.size()}}}}}});
  }
  veltrin::testing::write_file(
      data / "minecraft/versions/1.20.1-forge-47.4.13/1.20.1-forge-47.4.13.json",
      json{{"id", "1.20.1-forge-47.4.13"},
           {"inheritsFrom", "1.20.1"},
           {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
           {"libraries", libraries}}
          .dump(2));
  // The game's version document, about as long as the real one (some 30 KB: its library list):
  // readiness takes it as the game version's only when it reads with that id, and looks at the
  // client jar and every library it lists, each there with its listed size.
  json game_libraries = json::array();
  for (int i = 0; i < 100; ++i) {
    const std::string path = "org/example/game" + std::to_string(i) + "/1.0/game-1.0.jar";
    veltrin::testing::write_file(data / "minecraft/libraries" / path, std::string(1000 + i, 'g'));
    game_libraries.push_back({{"name", "org.example:game" + std::to_string(i) + ":1.0"},
                              {"downloads",
                               {{"artifact",
                                 {{"path", path},
                                  {"url", "https://libraries.example/" + path},
                                  {"sha1", std::string(40, 'b')},
                                  {"size", 1000 + i}}}}}});
  }
  veltrin::testing::write_file(data / "minecraft/versions/1.20.1/1.20.1.json",
                               json{{"id", "1.20.1"},
                                    {"assetIndex", {{"id", "5"}}},
                                    {"mainClass", "net.minecraft.client.main.Main"},
                                    {"libraries", game_libraries}}
                                   .dump(2));
  veltrin::testing::write_file(data / "minecraft/versions/1.20.1/1.20.1.jar", "jar");
  json packs = json::array();
  for (int i = 1; i <= 5; ++i) {
    std::string id = "pack" + std::to_string(i);
    packs.push_back({{"id", id},
                     {"name", "Pack " + std::to_string(i)},
                     {"version", "1.0." + std::to_string(i)},
                     {"build", i},
                     {"visible", true}});
    fs::path instance = data / "instances" / id;
    for (int j = 0; j < 40; ++j) {
      veltrin::testing::write_file(instance / "mods" / ("mod" + std::to_string(j) + ".jar"), "");
    }
    veltrin::testing::write_file(instance / "pack-meta.json",
                                 json{{"installed_version", "1.0." + std::to_string(i)},
                                      {"build", i},
                                      {"layout", "5"},
                                      {"minecraft", "1.20.1"},
                                      {"forge", "47.4.13"},
                                      {"id", id}}
                                     .dump());
  }
  veltrin::testing::write_file(
      data / "settings.json",
      json{{"pack_id", "pack3"}, {"username", "Steve"}, {"access_token", "t"}, {"ram_gb", 4}}
          .dump());

  // The real configuration load on every call, with this catalogue in place of the embedded one.
  auto places = veltrin::default_config_overlay_places();
  auto load_config = [&] {
    veltrin::LauncherConfig config = veltrin::load_launcher_config(places);
    config["packs"] = packs;
    return config;
  };

  auto start = Clock::now();
  json first = veltrin::launcher_state_snapshot(load_config);
  double first_ms = ms_since(start);
  if (first["ready_count"] != 5 || first["packs"].size() != 5) {
    std::fprintf(stderr, "unexpected state: %s\n", first.dump().c_str());
    return 1;
  }
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    start = Clock::now();
    json s = veltrin::launcher_state_snapshot(load_config);
    times.push_back(ms_since(start));
  }
  std::vector<double> java_runs;
  for (int i = 0; i < 5; ++i) {
    start = Clock::now();
    auto run = veltrin::run_and_capture((kJdk / "bin/java").string(), {"-version"});
    java_runs.push_back(ms_since(start));
  }
  double m = median(times);
  double j = median(java_runs);
  std::printf(
      "state snapshot, 5 listed packs, real Java 17: first call %.2f ms, median %.2f ms "
      "over %d calls (min %.2f, max %.2f)\n",
      first_ms, m, runs, *std::min_element(times.begin(), times.end()),
      *std::max_element(times.begin(), times.end()));
  std::printf("one `java -version` run: median %.2f ms; snapshot / java run = %.3f\n", j, m / j);
  return 0;
}
