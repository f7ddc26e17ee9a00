// A pack fetch killed (SIGKILL) at a random moment, then run again: a stamp only ever stands beside
// a complete extraction, and the next run either reuses that extraction without a request or
// downloads and extracts afresh. VELTRIN_KILL_ROUNDS sets the number of kills (default 5; the
// stress run in bench/extract/kill-stress uses 50), VELTRIN_KILL_SEED the random seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "archive/zip_fixtures.h"
#include "support/child_process.h"
#include "support/https_fixture.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using namespace zip_testing;  // NOLINT(google-build-using-namespace)

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

TEST(PackFetchKillTest, AStampOnlyEverStandsBesideACompleteExtraction) {
  const int rounds = env_int("VELTRIN_KILL_ROUNDS", 5);
  const unsigned seed =
      unsigned(env_int("VELTRIN_KILL_SEED", int(std::random_device{}() & 0xFFFFFF)));
  std::printf("kill rounds %d, seed %u\n", rounds, seed);
  std::mt19937 rng(seed);

  // About 14 MB: fetched in six ranges, then hashed and extracted by several threads.
  std::vector<RawEntry> entries{stored("pack/mmc-pack.json", "{}")};
  std::map<std::string, std::string> want;  // path below "pack_extract" -> "size:crc"
  for (int i = 0; i < 40; ++i) {
    const std::string name = "pack/mods/m" + std::to_string(i) + ".jar";
    const std::string data = payload(20000, size_t(10000 + (i * 7919) % 600000));
    entries.push_back(i % 2 ? deflated(name, data) : stored(name, data));
  }
  for (int i = 0; i < 300; ++i)
    entries.push_back(deflated("pack/config/c" + std::to_string(i) + ".toml", payload(2000, 0)));
  const std::string zip = build_zip(entries);
  testing::TempDir dir;
  testing::write_file(dir / "ref.zip", zip);
  {
    ZipReader ref = open_ok(dir / "ref.zip");
    for (size_t i = 0; i < ref.entry_count(); ++i) {
      const std::string bytes = read_entry(ref, i);
      want[ref.entry(i).name] = std::to_string(bytes.size()) + ":" + std::to_string(crc_of(bytes));
    }
  }

  testing::HttpsFixture web;
  web.serve_file("/pack.zip", zip);
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  const std::string url = web.url("/pack.zip");
  const auto args = [&](const std::string& version) {
    return std::vector<std::string>{
        VELTRIN_PACK_FETCH_CHILD, cache.string(), url, version, std::to_string(zip.size()), "",
        web.ca_file().string()};
  };
  // Every file below "pack_extract", as size:crc, when it is exactly the archive's content.
  const auto extraction_complete = [&]() -> std::string {
    std::map<std::string, std::string> got;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cache / "pack_extract", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string bytes = testing::read_file(it->path());
      got[fs::relative(it->path(), cache / "pack_extract").string()] =
          std::to_string(bytes.size()) + ":" + std::to_string(crc_of(bytes));
    }
    if (got == want) return {};
    return "extraction holds " + std::to_string(got.size()) + " of " + std::to_string(want.size()) +
           " files, or different content";
  };

  const auto started = std::chrono::steady_clock::now();
  testing::ChildProcess first(args("base"), dir / "child.log");
  ASSERT_EQ(first.wait(), 0) << testing::read_file(dir / "child.log");
  const auto full = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(extraction_complete(), "");
  const long full_us = long(std::chrono::duration_cast<std::chrono::microseconds>(full).count());
  std::printf("one full fetch: %ld ms\n", full_us / 1000);

  int killed = 0, finished_before_kill = 0, stamped_after_kill = 0, reused = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    const std::string version = "r" + std::to_string(round);
    const long delay = std::uniform_int_distribution<long>(0, full_us)(rng);
    testing::ChildProcess child(args(version), dir / "child.log");
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    child.kill_now();
    const int status = child.wait();
    if (WIFSIGNALED(status)) {
      ++killed;
    } else {
      ++finished_before_kill;
    }

    const std::string stamp = testing::read_file(cache / "pack-stamp.txt");
    if (fs::exists(cache / "pack-stamp.txt")) {
      ++stamped_after_kill;
      ASSERT_EQ(extraction_complete(), "") << "stamp '" << stamp << "' beside a partial tree";
    }

    // The next run completes: from the stamped extraction without a request, or afresh.
    web.clear_requests();
    testing::ChildProcess again(args(version), dir / "child.log");
    ASSERT_EQ(again.wait(), 0) << testing::read_file(dir / "child.log");
    ASSERT_EQ(extraction_complete(), "");
    ASSERT_EQ(testing::read_file(cache / "pack-stamp.txt"), url + "|" + version + "|1|5");
    if (stamp == url + "|" + version + "|1|5") {
      EXPECT_TRUE(web.requests().empty());
      ++reused;
    } else {
      EXPECT_FALSE(web.requests().empty());
    }
  }
  std::printf(
      "kills %d (finished before the kill %d); stamp present after the kill %d, "
      "reused %d, fetched again %d\n",
      killed, finished_before_kill, stamped_after_kill, reused, rounds - reused);
}

}  // namespace
}  // namespace veltrin
