// The single-file engine against the HTTPS fixture on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <tuple>

#include "core/builtin.h"
#include "core/worker_group.h"
#include "download/download_file.h"
#include "download/download_internal.h"
#include "download/download_verified.h"
#include "net/http_failure.h"
#include "play/progress_stages.h"
#include "security/digest.h"
#include "support/failing_thread_starts.h"
#include "support/fake_clock.h"
#include "support/fake_disk.h"
#include "support/https_fixture.h"
#include "support/peak_rss.h"
#include "support/range_faults.h"
#include "support/recording_app.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::HttpsFixture;
using testing::read_file;
using testing::RecordingApp;
using testing::Reply;
using testing::TempDir;
using testing::write_file;

constexpr uint64_t kJustParallel = 8388609;  // one byte above 8 MiB: six ranges
// Six ranges of 1.5 MiB, each a whole number of the range writer's 256 KiB blocks: an attempt has
// every byte of its range in the part file before it can fail.
constexpr uint64_t kBlockAligned = 9u << 20;

std::string sha256_of(std::string_view bytes) {
  Sha256Stream d;
  d.update(bytes);
  return d.final_hex().value_or("");
}

std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return s;
}

class DownloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_.emplace(nlohmann::json{{"ca_file", web_.ca_file().string()}});
    auto built = build_http_client();
    ASSERT_TRUE(built) << built.error().message;
    client_ = *built;
  }

  Status fetch(const std::string& path, std::optional<uint64_t> expected = std::nullopt,
               std::string_view digest = {}) {
    return download_file(*client_, web_.url(path), dest_, sink(stages::kPackDownload), expected,
                         digest);
  }
  std::vector<std::string> ranges(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : web_.requests("GET", path)) out.push_back(r.header("Range").value_or(""));
    return out;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeClock clock_{std::chrono::milliseconds(250)};
  TempDir dir_;
  testing::ScopedEnv home_{"HOME", dir_.path().string()};
  fs::path dest_ = dir_ / "modpack.zip";
  HttpsFixture web_;
  std::optional<testing::ScopedBuiltin> ca_;
  RecordingApp app_;
  std::deque<StageProgress> sinks_;
  // A sink showing the work as `stage` of the bar, through app_.
  ProgressSink& sink(const ProgressStage& stage) { return sinks_.emplace_back(app_, stage); }
  HttpClient::Ptr client_;
};

TEST_F(DownloadFileTest, FileOfTheExpectedSizeIsKeptWithoutARequest) {
  write_file(dest_, "12345");
  web_.serve_file("/a.zip", "new!!");
  ASSERT_TRUE(fetch("/a.zip", 5));
  EXPECT_EQ(read_file(dest_), "12345");
  EXPECT_TRUE(web_.requests().empty());
  EXPECT_TRUE(app_.events().empty());

  // Without an expected size the file is always fetched again.
  ASSERT_TRUE(fetch("/a.zip", std::nullopt));
  EXPECT_EQ(read_file(dest_), "new!!");
}

TEST_F(DownloadFileTest, ProbeRoads) {
  const std::string small = pattern(5000);
  // A server that ignores ranges: the probe's reply is the download.
  web_.on("GET", "/whole", Reply::text(200, small, "application/zip"));
  ASSERT_TRUE(fetch("/whole"));
  EXPECT_TRUE(read_file(dest_) == small);
  EXPECT_EQ(ranges("/whole"), std::vector<std::string>{"bytes=0-0"});

  // A ranged reply at or below 8 MiB: one more, plain request.
  web_.serve_file("/small", small);
  ASSERT_TRUE(fetch("/small"));
  EXPECT_TRUE(read_file(dest_) == small);
  EXPECT_EQ(ranges("/small"), (std::vector<std::string>{"bytes=0-0", ""}));

  const std::string exact = pattern(8388608, 2);
  web_.serve_file("/exact", exact);
  ASSERT_TRUE(fetch("/exact"));
  EXPECT_TRUE(read_file(dest_) == exact);
  EXPECT_EQ(ranges("/exact"), (std::vector<std::string>{"bytes=0-0", ""}));
  EXPECT_EQ(files(), std::vector<std::string>{"modpack.zip"});

  // The stage starts at its base; progress never goes back and stays inside the stage.
  uint64_t last = 0;
  for (const json& e : app_.payloads("launcher-progress")) {
    const uint64_t v = e["value"];
    if (e["text"] == "Загрузка сборки · 0%") {
      EXPECT_EQ(v, 1u);
    } else {
      EXPECT_GE(v, last) << e;
    }
    EXPECT_LE(v, 30u);
    last = v;
  }
  EXPECT_EQ(app_.payloads("launcher-progress").back()["value"], 30);
}

TEST_F(DownloadFileTest, ParallelRangesAreJoinedInOrder) {
  const std::string body = pattern(kJustParallel, 3);
  web_.serve_file("/big.zip", body);
  ASSERT_TRUE(fetch("/big.zip", std::nullopt, "AB"));
  EXPECT_TRUE(read_file(dest_) == body);
  std::vector<std::string> got = ranges("/big.zip");
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"bytes=0-0", "bytes=0-1398101", "bytes=1398102-2796203",
                                           "bytes=2796204-4194305", "bytes=4194306-5592407",
                                           "bytes=5592408-6990509", "bytes=6990510-8388608"}));
  EXPECT_EQ(files(), std::vector<std::string>{"modpack.zip"});
  // Workers report in whatever order they take the lock: the line may name a smaller share
  // after the full one, but its value never goes back.
  const auto events = app_.payloads("launcher-progress");
  EXPECT_EQ(events.back()["value"], 30);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const json& e) {
    return e["text"].get<std::string>().starts_with("Загрузка сборки · 100% · ");
  }));
}

// A server whose probe announces `body` but that fails every other request.
testing::HttpsFixture::Handler probe_only(const std::string& body) {
  return [&body](const testing::RecordedRequest& r) {
    if (r.header("Range") != "bytes=0-0") return Reply::text(500, "down");
    Reply probe = Reply::text(206, body.substr(0, 1), "application/zip");
    probe.headers.emplace_back("Content-Range", "bytes 0-0/" + std::to_string(body.size()));
    return probe;
  };
}

// A server whose probe announces `body`, that serves the ranges of parts 1 and 4 and fails every
// other request: a download from it fails and leaves those two part files behind.
testing::HttpsFixture::Handler serves_parts_1_and_4(const std::string& body) {
  return [&body](const testing::RecordedRequest& r) {
    const std::string range = r.header("Range").value_or("");
    if (range == "bytes=0-0") return probe_only(body)(r);
    for (unsigned i : {1u, 4u}) {
      const ChunkRange c = plan_chunks(body.size())[i];
      if (range != "bytes=" + std::to_string(c.start) + "-" + std::to_string(c.end)) continue;
      Reply part = Reply::text(206, body.substr(c.start, c.end - c.start + 1), "application/zip");
      part.headers.emplace_back("Content-Range", "bytes " + std::to_string(c.start) + "-" +
                                                     std::to_string(c.end) + "/" +
                                                     std::to_string(body.size()));
      return part;
    }
    return Reply::text(500, "down");
  };
}

TEST_F(DownloadFileTest, HandsOverTheDigestOfTheFileItWrote) {
  const std::string big = pattern(kJustParallel, 8);
  const std::string small = pattern(5000, 9);
  web_.serve_file("/big.zip", big);
  web_.serve_file("/small.zip", small);
  web_.on("GET", "/whole.zip", Reply::text(200, small, "application/zip"));
  // Ranges refused: the workers give up and one plain stream fetches the file.
  web_.on("GET", "/fallback.zip", [&](const testing::RecordedRequest& r) {
    if (!r.header("Range")) return Reply::text(200, big, "application/zip");
    return probe_only(big)(r);
  });
  for (const char* path : {"/big.zip", "/small.zip", "/whole.zip", "/fallback.zip"}) {
    std::optional<std::string> digest = "stale";
    ASSERT_TRUE(download_file(*client_, web_.url(path), dest_, sink(stages::kPackDownload),
                              std::nullopt, {}, &digest))
        << path;
    ASSERT_TRUE(digest.has_value()) << path;
    EXPECT_EQ(digest, sha256_file_hex(dest_)) << path;
    EXPECT_EQ(digest->size(), 64u) << path;
    fs::remove(dest_);
  }
  // Complete parts of an earlier attempt count in the digest like fetched ones.
  web_.on("GET", "/big.zip", serves_parts_1_and_4(big));
  ASSERT_FALSE(fetch("/big.zip", std::nullopt, "ff"));
  web_.serve_file("/big.zip", big);
  web_.clear_requests();
  std::optional<std::string> digest;
  ASSERT_TRUE(download_file(*client_, web_.url("/big.zip"), dest_, sink(stages::kPackDownload),
                            std::nullopt, "ff", &digest));
  EXPECT_EQ(ranges("/big.zip").size(), 1u + 4);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest, sha256_file_hex(dest_));
  // A file already in place was not written: no digest.
  ASSERT_TRUE(download_file(*client_, web_.url("/big.zip"), dest_, sink(stages::kPackDownload),
                            big.size(), {}, &digest));
  EXPECT_FALSE(digest.has_value());
}

TEST_F(DownloadFileTest, PartFilesAreReusedOnlyForTheSameDownload) {
  const std::string body = pattern(kJustParallel, 4);
  const auto plan = plan_chunks(kJustParallel);
  auto slice = [&](unsigned i) {
    return body.substr(plan[i].start, plan[i].end - plan[i].start + 1);
  };
  auto spoil_part_1 = [&] { write_file(part_path(dest_, 1u), std::string(slice(1).size(), 'X')); };
  auto fetch_counting = [&](std::string_view digest) {
    web_.serve_file("/big.zip", body);
    web_.clear_requests();
    EXPECT_TRUE(fetch("/big.zip", std::nullopt, digest));
    EXPECT_TRUE(read_file(dest_) == body);
    fs::remove(dest_);
    return ranges("/big.zip").size();
  };
  auto fail_once = [&](std::string_view digest) {
    web_.on("GET", "/big.zip", serves_parts_1_and_4(body));
    EXPECT_FALSE(fetch("/big.zip", std::nullopt, digest));
    // The failed download keeps its complete parts and the key that vouches for them.
    EXPECT_EQ(files(),
              (std::vector<std::string>{"modpack.part-key", "modpack.part1", "modpack.part4"}));
  };

  // Parts of the right length but of unknown origin are never trusted.
  spoil_part_1();
  write_file(part_path(dest_, 4u), slice(4));
  EXPECT_EQ(fetch_counting("ff"), 1u + 6);

  // After a failed attempt of the same address, size and digest, complete parts are joined
  // without a request (the digest may be written differently).
  fail_once("ff");
  EXPECT_EQ(fetch_counting(" FF"), 1u + 4);

  // Another expected digest (or address, or size) discards the leftovers.
  fail_once("ff");
  spoil_part_1();
  EXPECT_EQ(fetch_counting("ee"), 1u + 6);
  fail_once("ff");
  spoil_part_1();
  web_.serve_file("/other.zip", body);
  ASSERT_TRUE(fetch("/other.zip", std::nullopt, "ff"));
  EXPECT_TRUE(read_file(dest_) == body);
}

TEST_F(DownloadFileTest, AKeyFilePastTheKeysLengthIsNeverReadWhole) {
  const std::string body = pattern(kJustParallel, 5);
  web_.serve_file("/big.zip", body);
  // A key of 96 MiB that takes no room beside a part file: neither is trusted, the key is
  // replaced, and the key never costs its size in memory.
  testing::write_sparse_file(dir_ / "modpack.part-key", uint64_t{96} << 20);
  const ChunkRange part = plan_chunks(kJustParallel)[1];
  write_file(part_path(dest_, 1u), std::string(part.end - part.start + 1, 'X'));
  const testing::PeakRss memory;
  ASSERT_TRUE(fetch("/big.zip", std::nullopt, "ff"));
  EXPECT_TRUE(read_file(dest_) == body);
  EXPECT_EQ(ranges("/big.zip").size(), 1u + 6);
  if (testing::kPeakRssMeaningful && memory.available()) {
    EXPECT_LT(memory.grown(), uint64_t{48} << 20);
  }
}

TEST_F(DownloadFileTest, FailingRangesFallBackToOneStream) {
  const std::string body = pattern(kJustParallel, 5);
  // Ranges answered with the whole file (200): every worker fails four times.
  web_.on("GET", "/big.zip", [&](const testing::RecordedRequest& r) {
    if (r.header("Range") == "bytes=0-0") return probe_only(body)(r);
    return Reply::text(200, body, "application/zip");
  });
  ASSERT_TRUE(fetch("/big.zip"));
  EXPECT_TRUE(read_file(dest_) == body);
  const std::vector<std::string> got = ranges("/big.zip");
  ASSERT_EQ(got.size(), 1u + 6 * 4 + 1);
  EXPECT_EQ(got.back(), "");  // the fallback stream asks for everything
  std::vector<long> pauses = clock_.pauses();
  std::sort(pauses.begin(), pauses.end());
  std::vector<long> expected;
  for (long p : {200, 400, 600, 800}) expected.insert(expected.end(), 6, p);
  EXPECT_EQ(pauses, expected);
  // No part file was completed, so no key is left to vouch for one.
  EXPECT_EQ(files(), std::vector<std::string>{"modpack.zip"});

  // The same when the whole download fails.
  fs::remove(dest_);
  web_.on("GET", "/big.zip", probe_only(body));
  ASSERT_FALSE(fetch("/big.zip"));
  EXPECT_EQ(files(), std::vector<std::string>{});

  // Parts 1 and 4 complete, the others fail; the one stream then brings the file whole, and
  // the part files and their key go with the download they were for.
  web_.clear_requests();
  web_.on("GET", "/big.zip", [&](const testing::RecordedRequest& r) {
    if (!r.header("Range")) return Reply::text(200, body, "application/zip");
    return serves_parts_1_and_4(body)(r);
  });
  ASSERT_TRUE(fetch("/big.zip"));
  EXPECT_TRUE(read_file(dest_) == body);
  EXPECT_EQ(ranges("/big.zip").back(), "");
  EXPECT_EQ(files(), std::vector<std::string>{"modpack.zip"});
}

// Every range breaks off at 80 % of its bytes, four times, and the one stream that follows brings
// the file slowly from its first byte. The line never goes back, yet it goes on: while the bytes
// arrive below the figure it showed, it says it catches up, at their speed, so that no two events
// of the download are far apart (by the injected clock) and the page never takes it for a stall.
TEST_F(DownloadFileTest, AStreamStartedAfreshKeepsTheLineGoing) {
  struct TimedApp final : AppHandle {
    explicit TimedApp(FakeClock& c) : clock(c) {}
    void emit(const std::string& name, const json& payload) override {
      std::lock_guard lock(mu);
      if (name == "launcher-progress") events.emplace_back(clock.peek(), payload);
    }
    bool minimize_main_window() override { return false; }
    FakeClock& clock;
    std::mutex mu;
    std::vector<std::pair<MonoTime, json>> events;
  } app(clock_);
  // Six ranges of 4 MiB: the one stream brings many blocks before it passes the figure shown.
  const std::string body = pattern(24u << 20, 13);
  std::atomic<MonoTime> one_stream{};
  web_.on("GET", "/big.zip", [&](const testing::RecordedRequest& r) {
    const auto asked = testing::asked_range(r);
    if (!asked) {
      one_stream = clock_.peek();
      Reply slow = Reply::text(200, body, "application/zip");
      slow.piece = 256 * 1024;
      slow.piece_pause = std::chrono::milliseconds(5);
      return slow;
    }
    Reply cut = testing::range_reply(body, asked->first, asked->second);
    if (asked->first == asked->second) return cut;  // the probe
    cut.announced_length = cut.body.size();
    cut.body.resize(cut.body.size() * 4 / 5);
    return cut;
  });
  StageProgress progress(app, stages::kPackDownload);
  ASSERT_TRUE(download_file(*client_, web_.url("/big.zip"), dest_, progress, std::nullopt));
  EXPECT_TRUE(read_file(dest_) == body);
  ASSERT_EQ(ranges("/big.zip").size(), 1u + 6 * 4 + 1);

  std::lock_guard lock(app.mu);
  ASSERT_FALSE(app.events.empty());
  uint64_t last = 0;
  size_t catching_up = 0;
  MonoTime previous = one_stream.load();
  for (const auto& [at, e] : app.events) {
    const std::string text = e["text"];
    EXPECT_GE(e["value"].get<uint64_t>(), last) << text;
    last = e["value"];
    if (text.find(" · повтор… · ") != std::string::npos) {
      ++catching_up;
      EXPECT_EQ(e.value("network", false), true) << text;
    }
    if (at < one_stream.load()) continue;
    // While the one stream runs, the line goes on.
    EXPECT_LE(at - previous, std::chrono::seconds(3)) << "no event for long before: " << text;
    previous = at;
  }
  EXPECT_GT(catching_up, 0u);
  EXPECT_EQ(app.events.back().second["value"], 30);
}

// A size the server announces is known before the first byte: more than the disk has free (with a
// margin of 64 MiB) is refused before anything is written, whichever road the reply takes.
TEST_F(DownloadFileTest, AnnouncedSizesBeyondTheFreeSpaceAreRefused) {
  const uint64_t huge = uint64_t{1} << 50;  // 1 PiB: no test machine has that free
  const std::string body = pattern(4096, 7);
  web_.on("GET", "/ranged.zip", [&](const testing::RecordedRequest& r) {
    if (!r.header("Range")) return Reply::text(200, body, "application/zip");
    Reply probe = Reply::text(206, body.substr(0, 1), "application/zip");
    probe.headers.emplace_back("Content-Range", "bytes 0-0/" + std::to_string(huge));
    return probe;
  });
  Reply whole = Reply::text(200, body, "application/zip");
  whole.announced_length = huge;
  web_.on("GET", "/whole.zip", whole);
  for (const char* path : {"/ranged.zip", "/whole.zip"}) {
    SCOPED_TRACE(path);
    web_.clear_requests();
    Status got = fetch(path);
    ASSERT_FALSE(got);
    EXPECT_TRUE(
        got.error().message.starts_with("Не хватает места на диске: загрузка займёт 1.0 ПБ"))
        << got.error().message;
    EXPECT_EQ(web_.requests().size(), 1u);  // the probe alone
    EXPECT_EQ(files(), std::vector<std::string>{});
  }
}

// The margin is exact: the size and 64 MiB fit, one byte less does not.
TEST_F(DownloadFileTest, TheRoomCheckKeepsItsMargin) {
  const std::string body = pattern(4096, 8);
  web_.serve_file("/small.zip", body);
  testing::FakeDisk disk;
  disk.set_free(body.size() + kDownloadMargin - 1);
  Status refused = fetch("/small.zip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Не хватает места на диске: загрузка займёт 4.0 КБ, вместе с запасом нужно 64 МБ, а "
            "свободно 64 МБ. Освободи место и попробуй ещё раз.");
  EXPECT_EQ(disk.asked(), std::vector<fs::path>{dir_.path()});
  EXPECT_EQ(files(), std::vector<std::string>{});
  disk.set_free(body.size() + kDownloadMargin);
  ASSERT_TRUE(fetch("/small.zip"));
  EXPECT_TRUE(read_file(dest_) == body);
}

// The writes of the stream and of one range meet a full disk (where the engine writes): the
// download ends at once, with no further attempt nor the one-stream fallback, and what it wrote
// goes, part files and their key included.
TEST_F(DownloadFileTest, AFullDiskLeavesNothingBehind) {
  testing::FakeDisk disk;
  disk.fail_writes([](int fd) {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    const std::string name = p.filename().string();
    return name == "modpack.part" || name == "modpack.part3" ? ENOSPC : 0;
  });
  const std::string big = pattern(kJustParallel, 9);
  web_.serve_file("/big.zip", big);
  const std::string small = pattern(5000, 9);
  Reply whole = Reply::text(200, small, "application/zip");
  web_.on("GET", "/whole.zip", whole);  // no ranges: the probe's reply is the stream
  for (const char* path : {"/big.zip", "/whole.zip"}) {
    SCOPED_TRACE(path);
    Status got = fetch(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Не удалось записать скачанный файл: диск заполнен");
    EXPECT_EQ(files(), std::vector<std::string>{});
  }
  // Every range but the third was whole before the disk was found full; the third asked once.
  EXPECT_EQ(ranges("/big.zip").size(), 1u + 5 + 1);
}

TEST_F(DownloadFileTest, ALinkPlantedAtAScratchNameIsNeverWrittenThrough) {
  const std::string big = pattern(kJustParallel, 11);
  web_.serve_file("/big.zip", big);
  const std::string small = pattern(5000, 11);
  web_.on("GET", "/whole.zip", Reply::text(200, small, "application/zip"));
  const fs::path victim = dir_ / "victim.txt";
  // The one stream's file and the file the ranges are joined into, and a range's part.
  for (const auto& [path, body, planted] : {std::tuple{"/whole.zip", small, part_path(dest_)},
                                            std::tuple{"/big.zip", big, part_path(dest_)},
                                            std::tuple{"/big.zip", big, part_path(dest_, 2u)}}) {
    SCOPED_TRACE(std::string(path) + " with a link at " + planted.filename().string());
    write_file(victim, "the player's own file");
    fs::remove(dest_);
    fs::create_symlink(victim, planted);
    ASSERT_TRUE(fetch(path));
    EXPECT_TRUE(read_file(dest_) == body);
    EXPECT_TRUE(read_file(victim) == "the player's own file") << "written through the link";
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(planted)));
  }
}

TEST_F(DownloadFileTest, TheCallersSizeWinsOverTheServers) {
  constexpr uint64_t kMiB = 1u << 20;
  const std::string two_mib = pattern(2 * kMiB, 7);
  const std::string expect_one_mib =
      "Файл длиннее заявленного: 2097152 байт вместо 1048576. Попробуй ещё раз.";
  // A whole file announcing another length: refused before a byte is written, on the probe's
  // road (the server ignores ranges) and on the plain request after a small ranged probe.
  web_.on("GET", "/whole", Reply::text(200, two_mib, "application/zip"));
  web_.serve_file("/ranged", two_mib);
  for (const char* path : {"/whole", "/ranged"}) {
    auto r = fetch(path, kMiB);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, expect_one_mib);
    EXPECT_EQ(files(), std::vector<std::string>{}) << path;
  }
  EXPECT_EQ(web_.count("GET", "/whole"), 1u);

  // A ranged probe naming a huge total plans nothing and fetches nothing more.
  web_.on("GET", "/huge", [](const testing::RecordedRequest&) {
    Reply probe = Reply::text(206, "x", "application/zip");
    probe.headers.emplace_back("Content-Range", "bytes 0-0/1099511627776");
    return probe;
  });
  auto huge = fetch("/huge", kMiB);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message,
            "Файл длиннее заявленного: 1099511627776 байт вместо 1048576. Попробуй ещё раз.");
  EXPECT_EQ(ranges("/huge"), std::vector<std::string>{"bytes=0-0"});
  EXPECT_EQ(files(), std::vector<std::string>{});

  // A body with no length that goes on past the expected size stops there, leaving nothing.
  Reply endless = Reply::text(200, std::string(64 * 1024, 'e'), "application/zip");
  endless.endless = true;
  web_.on("GET", "/endless", endless);
  auto longer = fetch("/endless", kMiB);
  ASSERT_FALSE(longer);
  EXPECT_TRUE(longer.error().message.starts_with("Файл длиннее заявленного: "))
      << longer.error().message;
  EXPECT_EQ(files(), std::vector<std::string>{});

  // The matching size is fetched as usual.
  web_.serve_file("/right", two_mib);
  ASSERT_TRUE(fetch("/right", 2 * kMiB));
  EXPECT_TRUE(read_file(dest_) == two_mib);
}

TEST_F(DownloadFileTest, ShortRangeIsRetriedAndItsPartFileRemoved) {
  const std::string body = pattern(kJustParallel, 6);
  const auto plan = plan_chunks(kJustParallel);
  int short_ones = 0;
  std::mutex mu;
  web_.on("GET", "/big.zip", [&](const testing::RecordedRequest& r) {
    const std::string range = r.header("Range").value_or("");
    for (const auto& c : plan) {
      if (range != "bytes=" + std::to_string(c.start) + "-" + std::to_string(c.end)) continue;
      std::string piece = body.substr(c.start, c.end - c.start + 1);
      std::lock_guard lock(mu);
      if (c.index == 2 && short_ones++ == 0) piece.resize(100);  // first try: a short 206
      Reply rep = Reply::text(206, piece, "application/zip");
      rep.headers.emplace_back("Content-Range", "bytes " + std::to_string(c.start) + "-" +
                                                    std::to_string(c.end) + "/" +
                                                    std::to_string(body.size()));
      return rep;
    }
    Reply probe = Reply::text(206, body.substr(0, 1), "application/zip");
    probe.headers.emplace_back("Content-Range", "bytes 0-0/" + std::to_string(body.size()));
    return probe;
  });
  ASSERT_TRUE(fetch("/big.zip"));
  EXPECT_TRUE(read_file(dest_) == body);
  EXPECT_EQ(clock_.pauses(), std::vector<long>{200});
  EXPECT_EQ(ranges("/big.zip").size(), 1u + 6 + 1);
}

TEST_F(DownloadFileTest, RefusalsAndFailures) {
  // An HTML page is refused whatever its status, before the status is looked at.
  web_.on("GET", "/page", Reply::text(200, "<html>", "text/html; charset=utf-8"));
  web_.on("GET", "/missing-page", Reply::text(404, "<html>", "text/html"));
  web_.on("GET", "/missing", Reply::text(404, "no", "text/plain"));
  const std::string html =
      "Google Диск отдал страницу вместо архива. Файл должен быть доступен по ссылке.";
  for (const char* path : {"/page", "/missing-page"}) {
    auto r = fetch(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, html) << path;
  }
  auto missing = fetch("/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            http_status_sentence(404, "127.0.0.1:" + std::to_string(web_.port())));
  EXPECT_EQ(missing.error().detail, web_.url("/missing") + ": HTTP 404 Not Found");

  // A stream shorter than the size it must have leaves no temporary file behind.
  web_.on("GET", "/empty", Reply::text(200, "", "application/zip"));
  auto empty = fetch("/empty", 100);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Файл скачался не полностью: 0 из 100 байт. Попробуй ещё раз.");
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(fetch("/empty", std::nullopt));  // with no size given any length is accepted
  EXPECT_EQ(read_file(dest_), "");

  // A body that breaks off gives the client's own text.
  Reply broken = Reply::text(200, "abc", "application/zip");
  broken.announced_length = 10;
  web_.on("GET", "/broken", broken);
  auto cut = fetch("/broken");
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().message.empty());

  // No server: the client's description, no file.
  auto refused = download_file(*client_, "https://127.0.0.1:1/x.zip", dir_ / "x.zip",
                               sink(stages::kPackDownload), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(dir_ / "x.zip"));
  auto not_url =
      download_file(*client_, "not a url", dir_ / "x.zip", sink(stages::kJava), std::nullopt);
  ASSERT_FALSE(not_url);

  // The destination name is taken by a folder: the rename fails with the launcher's wording.
  fs::create_directories(dir_ / "taken.zip" / "inside");
  web_.on("GET", "/ok", Reply::text(200, "data", "application/zip"));
  auto taken = download_file(*client_, web_.url("/ok"), dir_ / "taken.zip",
                             sink(stages::kPackDownload), std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message.starts_with("Не удалось сохранить скачанный файл: "))
      << taken.error().message;

  // The parent folder cannot be made: a file stands where a folder is needed.
  write_file(dir_ / "file", "x");
  auto no_dir = download_file(*client_, web_.url("/ok"), dir_ / "file" / "a.zip",
                              sink(stages::kPackDownload), std::nullopt);
  ASSERT_FALSE(no_dir);
  EXPECT_FALSE(no_dir.error().message.empty());
}

// A range attempt that delivered its whole range and then failed is retried; the retry's bytes
// are the ones joined, so the digest handed over must not be the one of the first attempt's.
TEST_F(DownloadFileTest, AnAttemptThatFailedAfterItsWholeRangeNeverVouchesForTheDigest) {
  const auto body = std::make_shared<const std::string>(pattern(kBlockAligned, 10));
  const ChunkRange first = plan_chunks(kBlockAligned).at(0);
  ASSERT_EQ((first.end + 1) % (256 * 1024), 0u);
  for (auto how : {testing::AfterWholeRange::kOneByteMore, testing::AfterWholeRange::kBreakOff}) {
    SCOPED_TRACE(how == testing::AfterWholeRange::kOneByteMore ? "one byte more" : "broken off");
    fs::remove(dest_);
    web_.on("GET", "/swap.zip",
            testing::whole_then_broken_range(body, first.start, first.end, how));
    web_.clear_requests();
    std::optional<std::string> digest = "stale";
    ASSERT_TRUE(download_file(*client_, web_.url("/swap.zip"), dest_, sink(stages::kPackDownload),
                              std::nullopt, {}, &digest));
    EXPECT_EQ(ranges("/swap.zip").size(), 1u + 6 + 1);  // range 0 twice
    const std::string on_disk = sha256_file_hex(dest_).value_or("");
    ASSERT_NE(on_disk, sha256_of(*body));  // the retry's other bytes were joined
    // No digest (the caller then reads the file) or the one of the file on disk.
    EXPECT_TRUE(!digest || digest == on_disk) << digest.value_or("(none)");
    EXPECT_EQ(files(), std::vector<std::string>{"modpack.zip"});
  }
}

// A 206 reply counts only when its Content-Range names exactly the range asked for (an unsaid
// total, "*", aside); any other fails that attempt, which is retried like a short one, and the
// file is then fetched in one stream.
TEST_F(DownloadFileTest, ARangeAnsweredWithAnotherRangeFailsItsAttempt) {
  const std::string body = pattern(kJustParallel, 11);
  const std::string total = std::to_string(kJustParallel);
  using Answer = std::function<std::pair<uint64_t, std::optional<std::string>>(const ChunkRange&)>;
  const auto names = [](uint64_t first, uint64_t last, const std::string& of) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + of;
  };
  struct Case {
    const char* what;
    Answer answer;   // the offset of the bytes sent, and the Content-Range
    size_t refused;  // ranges whose every attempt fails
  };
  const Case cases[] = {
      {"the range asked for",
       [&](const ChunkRange& c) {
         return std::pair{c.start, std::optional(names(c.start, c.end, total))};
       },
       0},
      {"an unsaid total",
       [&](const ChunkRange& c) {
         return std::pair{c.start, std::optional(names(c.start, c.end, "*"))};
       },
       0},
      {"the file's first bytes for every range",
       [&](const ChunkRange& c) {
         return std::pair{uint64_t{0}, std::optional(names(0, c.end - c.start, total))};
       },
       5},
      {"the range one byte on",
       [&](const ChunkRange& c) {
         return std::pair{c.start + 1, std::optional(names(c.start + 1, c.end + 1, total))};
       },
       6},
      {"another total",
       [&](const ChunkRange& c) {
         return std::pair{c.start, std::optional(names(c.start, c.end, total + "0"))};
       },
       6},
      {"another unit",
       [&](const ChunkRange& c) {
         return std::pair{c.start, std::optional("items" + names(c.start, c.end, total).substr(5))};
       },
       6},
      {"no Content-Range",
       [&](const ChunkRange& c) {
         return std::pair{c.start, std::optional<std::string>()};
       },
       6},
  };
  const auto plan = plan_chunks(kJustParallel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web_.on("GET", "/big.zip", [&](const testing::RecordedRequest& r) {
      const auto asked = testing::asked_range(r);
      if (!asked) return Reply::text(200, body, "application/zip");
      if (asked->first == 0 && asked->second == 0) return testing::range_reply(body, 0, 0);
      for (const ChunkRange& range : plan) {
        if (range.start != asked->first || range.end != asked->second) continue;
        const auto [from, header] = c.answer(range);
        Reply rep =
            Reply::text(206, body.substr(from, range.end - range.start + 1), "application/zip");
        if (header) rep.headers.emplace_back("Content-Range", *header);
        return rep;
      }
      return Reply::text(416, "");
    });
    web_.clear_requests();
    for (const std::string& name : files()) fs::remove(dir_ / name);
    const size_t pauses_before = clock_.pauses().size();
    ASSERT_TRUE(fetch("/big.zip"));
    EXPECT_TRUE(read_file(dest_) == body);
    EXPECT_EQ(ranges("/big.zip").size(),
              1 + (6 - c.refused) + 4 * c.refused + (c.refused != 0 ? 1 : 0));
    EXPECT_EQ(clock_.pauses().size() - pauses_before, 4 * c.refused);
    // A range that was right (part 0 when every range gets the first bytes) goes with the rest
    // once the one stream brought the file whole.
    EXPECT_EQ(files(), std::vector<std::string>{"modpack.zip"});
  }
}

// Each attempt has a low-speed limit (1 KiB/s over 60 s; a "second" of 10 ms here makes the
// period 0.6 s): a stream that drips fails, a range that drips is tried again.
TEST_F(DownloadFileTest, ADrippingReplyFailsItsAttempt) {
  clock_.shorten_timeouts(std::chrono::milliseconds(10));
  auto built = build_http_client();
  ASSERT_TRUE(built);
  const HttpClient& client = **built;
  // One byte every 50 ms: 20 bytes a second.
  const auto drip = [](std::string bytes, size_t announced) {
    Reply r = Reply::text(200, std::move(bytes), "application/zip");
    r.announced_length = announced;
    r.piece = 1;
    r.piece_pause = std::chrono::milliseconds(50);
    return r;
  };
  // 64 KiB would drip for almost an hour: only the limit can have ended it.
  web_.on("GET", "/drip.zip", drip(std::string(64 * 1024, 'd'), 64 * 1024));
  auto slow = download_file(client, web_.url("/drip.zip"), dest_, sink(stages::kPackDownload),
                            std::nullopt);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message,
            "Загрузка с сервера " + address_host(web_.url("/")) +
                " шла слишком медленно и была прервана. Проверь подключение к интернету и попробуй "
                "ещё раз.");
  EXPECT_FALSE(fs::exists(dest_));

  const std::string body = pattern(kJustParallel, 12);
  const ChunkRange third = plan_chunks(kJustParallel).at(2);
  std::atomic<int> third_tries{0};
  web_.on("GET", "/big.zip", [&](const testing::RecordedRequest& r) {
    const auto asked = testing::asked_range(r);
    if (!asked) return Reply::text(200, body, "application/zip");
    Reply rep = testing::range_reply(body, asked->first, asked->second);
    if (asked->first == third.start && third_tries++ == 0) {
      // The whole range, one byte every 50 ms: it would drip for hours, so only the limit can
      // have cut it.
      rep.piece = 1;
      rep.piece_pause = std::chrono::milliseconds(50);
    }
    return rep;
  });
  const size_t pauses_before = clock_.pauses().size();
  ASSERT_TRUE(download_file(client, web_.url("/big.zip"), dest_, sink(stages::kPackDownload),
                            std::nullopt));
  EXPECT_TRUE(read_file(dest_) == body);
  EXPECT_EQ(ranges("/big.zip").size(), 1u + 6 + 1);
  const std::vector<long> pauses = clock_.pauses();
  EXPECT_EQ(std::vector<long>(pauses.begin() + long(pauses_before), pauses.end()),
            std::vector<long>{200});
}

// The system refuses the threads of the ranged download: the download ends with an error (no
// unwinding past running threads, no fallback that would hide it), and works again after.
TEST_F(DownloadFileTest, ARefusedThreadEndsTheDownloadWithAnError) {
  const std::string body = pattern(kJustParallel, 13);
  testing::FailingThreadStarts refuse;
  web_.on("GET", "/big.zip", [&](const testing::RecordedRequest& r) {
    const auto asked = testing::asked_range(r);
    if (!asked) return Reply::text(200, body, "application/zip");
    if (asked->second == 0) refuse.arm();  // the probe: the workers come next
    return testing::range_reply(body, asked->first, asked->second);
  });
  for (bool with_digest : {false, true}) {
    SCOPED_TRACE(with_digest ? "with the digest follower" : "without it");
    web_.clear_requests();
    std::optional<std::string> digest;
    auto r = download_file(*client_, web_.url("/big.zip"), dest_, sink(stages::kPackDownload),
                           std::nullopt, {}, with_digest ? &digest : nullptr);
    refuse.disarm();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Системе не хватило ресурсов, чтобы запустить загрузку. Закрой лишние программы и "
              "попробуй ещё раз.");
    EXPECT_EQ(ranges("/big.zip"), std::vector<std::string>{"bytes=0-0"});
    EXPECT_EQ(files(), std::vector<std::string>{});
  }
  web_.serve_file("/big.zip", body);
  ASSERT_TRUE(fetch("/big.zip"));
  EXPECT_TRUE(read_file(dest_) == body);
}

// A ranged download's parts are joined under the check's stage, not the download's: once the
// download shows 100 %, the line moves on to the check before the join begins, and neither line
// goes back.
TEST_F(DownloadFileTest, TheJoinOfRangesShowsTheCheckStage) {
  class JoinWatch final : public testing::RecordingApp {
   public:
    explicit JoinWatch(fs::path dest) : dest_(std::move(dest)) {}
    void emit(const std::string& event, const json& payload) override {
      const std::string text = payload.value("text", "");
      if (text.rfind("Проверка сборки", 0) == 0 && !checked_.exchange(true)) {
        joined_at_check_ = fs::exists(dest_);
      }
      RecordingApp::emit(event, payload);
    }
    std::atomic<bool> checked_{false};
    std::atomic<bool> joined_at_check_{false};

   private:
    fs::path dest_;
  } app(dest_);
  const std::string body = pattern(kBlockAligned, 3);
  web_.serve_file("/big.zip", body);
  StageProgress download(app, stages::kPackDownload);
  StageProgress check(app, stages::kPackCheck);
  VerifyOptions options;
  options.progress = &download;
  options.check_progress = &check;
  const ExpectedFile expected{body.size(), sha256_of(body), std::nullopt, "k"};
  ASSERT_TRUE(download_verified(*client_, web_.url("/big.zip"), dest_, expected, options));
  EXPECT_EQ(ranges("/big.zip").size(), 7u) << "the probe and six ranges";
  ASSERT_TRUE(app.checked_.load());
  EXPECT_FALSE(app.joined_at_check_.load()) << "the check stage came only after the join";

  std::string shown;
  size_t first_check = SIZE_MAX;
  size_t last_download = 0;
  uint64_t highest = 0;
  const std::vector<json> lines = app.payloads("launcher-progress");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string text = lines[i]["text"];
    shown += "\n  " + text;
    if (text.rfind("Проверка сборки", 0) == 0) first_check = std::min(first_check, i);
    if (text.rfind("Загрузка сборки", 0) == 0) last_download = i;
    EXPECT_GE(lines[i]["value"].get<uint64_t>(), highest) << shown;
    highest = std::max(highest, lines[i]["value"].get<uint64_t>());
  }
  EXPECT_LT(last_download, first_check) << shown;
  EXPECT_EQ(lines.back()["text"], "Проверка сборки · 100%") << shown;
}

}  // namespace
}  // namespace veltrin
