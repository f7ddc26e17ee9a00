// One `mods` listing of an instance folder, timed in-process: prints {"ms": …, "total": …}.
// With --cold the index is removed first, so every jar is read; without it the index left by
// the previous call is used. bench/mods/run drives it beside `unzip -p` over the same jars.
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
  if (cold) std::filesystem::remove(instance / "mods-index.json");
  const auto start = std::chrono::steady_clock::now();
  const veltrin::json answer = veltrin::list_mods(instance, "");
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"ms\": %.3f, \"total\": %llu}\n", ms,
              static_cast<unsigned long long>(answer["total"].get<uint64_t>()));
  return 0;
}
