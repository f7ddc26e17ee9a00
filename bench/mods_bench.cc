// Two `mods` listings of an instance folder in one process, each timed around the call: the
// first in a fresh process ("first_ms"), the second in a process that has listed once already,
// as the launcher's is ("ms"). With --cold the index is removed before each, so every jar is
// read; without it the index left by the previous call is used. Prints
// {"first_ms": …, "ms": …, "total": …}. bench/mods/run drives it beside `unzip -p`.
//
// Usage: mods_bench [--cold] INSTANCE_DIR
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "install/mods_list.h"

int main(int argc, char** argv) {
  bool cold = false;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "--cold") {
    cold = true;
    ++i;
  }
  if (i + 1 != argc) {
    std::fprintf(stderr, "usage: mods_bench [--cold] INSTANCE_DIR\n");
    return 2;
  }
  const std::filesystem::path instance = argv[i];
  double ms[2] = {0, 0};
  uint64_t total = 0;
  for (double& t : ms) {
    if (cold) std::filesystem::remove(instance / "mods-index.json");
    const auto start = std::chrono::steady_clock::now();
    const veltrin::json answer = veltrin::list_mods(instance, "");
    t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    total = answer["total"].get<uint64_t>();
  }
  std::printf("{\"first_ms\": %.3f, \"ms\": %.3f, \"total\": %llu}\n", ms[0], ms[1],
              static_cast<unsigned long long>(total));
  return 0;
}
