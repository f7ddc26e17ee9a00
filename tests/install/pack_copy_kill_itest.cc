// An update's pack-file copy killed (SIGKILL) in the middle of a large file, then the install run
// again. The rules add that file only where none is, so a part of it left under its name would be
// kept for good and the pack would count as installed with it. The invariants: at no moment does
// the file's name hold a part of it; from the update's first change the pack no longer counts as
// the old version's; and it counts as installed again only once the new version is whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "archive/zip_fixtures.h"
#include "config/pack_meta_file.h"
#include "install/pack_current.h"
#include "install/pack_fetch.h"
#include "security/digest.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBigFileBytes = uint64_t{256} << 20;
constexpr uint64_t kKillAtBytes = uint64_t{32} << 20;

// Whether some regular file directly in `folder` has reached `bytes`.
bool some_file_reached(const fs::path& folder, uint64_t bytes) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        uint64_t(st.st_size) >= bytes) {
      return true;
    }
  }
  return false;
}

TEST(PackCopyKillTest, AKilledCopyNeverLeavesAPartThatTheNextInstallKeeps) {
  testing::TempDir dir;
  const fs::path cache = dir / "cache", inst = dir / "inst";
  const fs::path pack = cache / "pack_extract/pack";
  // The archive an extraction came from (stored entries): an install that copies from the
  // extraction again checks it against the archive first.
  testing::write_file(dir / "zip.py",
                      "import os, sys, zipfile\n"
                      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                      "    for d, _, names in os.walk(sys.argv[2]):\n"
                      "        for n in names:\n"
                      "            p = os.path.join(d, n)\n"
                      "            z.write(p, os.path.relpath(p, sys.argv[2]))\n");
  const auto archive_extraction = [&] {
    zip_testing::run(zip_testing::python3() + " " + (dir / "zip.py").string() + " " +
                     (cache / "modpack.zip").string() + " " + (cache / "pack_extract").string());
  };
  // Each extraction is stamped for its pack, so the install reuses it and makes no request.
  PackContext ctx;
  ctx.url = "https://127.0.0.1:9/pack.zip";
  ctx.build = 1;
  const auto args_for = [&](const std::string& version) {
    return std::vector<std::string>{VELTRIN_INSTALL_CHILD,
                                    inst.string(),
                                    cache.string(),
                                    (dir / "game").string(),
                                    ctx.url,
                                    version,
                                    "1",
                                    R"({"replace": ["mods"], "add_missing": ["config"]})"};
  };

  // Version 0.9, installed whole: ten mods.
  for (int i = 0; i < 10; ++i) {
    testing::write_file(pack / ("mods/m" + std::to_string(i) + ".jar"), "jar " + std::to_string(i));
  }
  ctx.version = "0.9";
  testing::write_file(cache / "pack-stamp.txt", pack_stamp_text(ctx));
  archive_extraction();
  {
    testing::ChildProcess old_version(args_for("0.9"), dir / "child.log");
    ASSERT_EQ(old_version.wait(), 0) << testing::read_file(dir / "child.log");
  }
  ASSERT_TRUE(pack_is_current(inst, "0.9", 1));

  // Version 1.0 adds a large file.
  fs::create_directories(pack / "config");
  {
    std::ofstream big(pack / "config/big.bin", std::ios::binary);
    std::string block(size_t{1} << 20, '\0');
    for (uint64_t b = 0; b < (kBigFileBytes >> 20); ++b) {
      for (size_t i = 0; i < block.size(); i += 64) block[i] = char(b * 31 + i / 64);
      big.write(block.data(), std::streamsize(block.size()));
    }
  }
  const std::string want = *sha256_file_hex(pack / "config/big.bin");
  ctx.version = "1.0";
  testing::write_file(cache / "pack-stamp.txt", pack_stamp_text(ctx));
  archive_extraction();
  const std::vector<std::string> args = args_for(ctx.version);

  // Killed once the copy has written part of the file (under whatever name it writes).
  {
    testing::ChildProcess first(args, dir / "child.log", 19);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::optional<int> ended;
    while (!some_file_reached(inst / "config", kKillAtBytes) && !(ended = first.poll()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_FALSE(ended) << "the install ended before the kill: "
                        << testing::read_file(dir / "child.log");
    const int status = first.kill_and_wait();
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  EXPECT_FALSE(pack_is_current(inst, ctx.version, ctx.build));
  // Nor is it version 0.9's pack any more: its record went before the first change.
  EXPECT_FALSE(PackMetaFile(inst).read().installed());
  // The file's own name holds nothing or the whole file, never a part.
  if (fs::exists(inst / "config/big.bin")) {
    EXPECT_EQ(fs::file_size(inst / "config/big.bin"), kBigFileBytes);
  }

  // The next install completes, and only then does the pack count as installed, whole.
  testing::ChildProcess again(args, dir / "child.log", 19);
  ASSERT_EQ(again.wait(), 0) << testing::read_file(dir / "child.log");
  EXPECT_TRUE(pack_is_current(inst, ctx.version, ctx.build));
  EXPECT_EQ(sha256_file_hex(inst / "config/big.bin").value_or("unreadable"), want);
}

}  // namespace
}  // namespace veltrin
