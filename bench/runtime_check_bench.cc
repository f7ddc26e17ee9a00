// What a repair's check of the Java runtime costs: a copy of a runtime folder is listed once, as
// the unpack lists it, then checked against that list ROUNDS times with its pages cached, as a
// repair checks it after a play (every file's size, then its SHA-1 on one thread per core).
//
//   runtime_check_bench [RUNTIME_DIR] [ROUNDS]
//
// RUNTIME_DIR defaults to the machine's JDK 17, larger than the JRE the launcher provides. Prints
// the listing's time and min / median / max of the checks, with the load average.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "provision/java_discovery.h"
#include "provision/runtime_files.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  const fs::path source = argc > 1 ? argv[1] : "/usr/lib/jvm/java-17-openjdk-amd64";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  std::string scratch = (fs::temp_directory_path() / "runtime-check-bench-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return 1;
  const fs::path game_root = scratch;
  const fs::path runtime = veltrin::temurin_runtime_dir(game_root);
  fs::create_directories(runtime);
  fs::copy(source, runtime / "jre", fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  const auto t0 = Clock::now();
  const veltrin::Result<std::string> list = veltrin::list_runtime_files(runtime);
  const auto t1 = Clock::now();
  if (!list || !veltrin::write_runtime_file_list(game_root, *list)) return 1;
  std::vector<double> checks;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!veltrin::runtime_matches_file_list(game_root)) return 1;
    checks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(checks.begin(), checks.end());
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  std::printf(
      "runtime %s: list %.1f ms (%zu bytes); check min %.1f / median %.1f / max %.1f ms "
      "over %d rounds; load %.2f %.2f %.2f\n",
      source.c_str(), std::chrono::duration<double, std::milli>(t1 - t0).count(), list->size(),
      checks.front(), checks[checks.size() / 2], checks.back(), rounds, load[0], load[1], load[2]);
  fs::remove_all(game_root);
  return 0;
}
