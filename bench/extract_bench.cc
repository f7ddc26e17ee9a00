// extract_bench ARCHIVE OUT_DIR: extracts a pack archive into OUT_DIR with the launcher's
// extraction stage (no progress shown) and prints "seconds entries". Run by bench/extract/run,
// which compares it with unzip, bsdtar and 7zz on the same archive.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "archive/extract.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extract_bench ARCHIVE OUT_DIR\n");
    return 2;
  }
  const std::filesystem::path out = argv[2];
  veltrin::NoProgress progress;
  const auto start = std::chrono::steady_clock::now();
  auto root = veltrin::extract_pack_archive(argv[1], out, out.parent_path() / "bench-stamp.txt",
                                            "bench", progress);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().message.c_str());
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}
