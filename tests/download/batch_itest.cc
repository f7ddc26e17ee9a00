// Batch downloads, the verified single download and the JSON fetch against the HTTPS fixture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include "core/builtin.h"
#include "core/worker_group.h"
#include "download/batch.h"
#include "download/download_file.h"
#include "download/download_internal.h"
#include "download/download_verified.h"
#include "play/progress_stages.h"
#include "security/digest.h"
#include "support/failing_thread_starts.h"
#include "support/fake_clock.h"
#include "support/fake_disk.h"
#include "support/https_fixture.h"
#include "support/recording_app.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FakeDisk;
using testing::HttpsFixture;
using testing::read_file;
using testing::RecordingApp;
using testing::Reply;
using testing::TempDir;
using testing::write_file;

// SHA-1 of a few fixed texts.
const std::string kHelloSha1 = "f572d396fae9206628714fb2ce00f72e94f2258f";  // "hello\n"
const std::string kLongText = "this file is long enough to count as present without a digest\n";

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_.emplace(nlohmann::json{{"ca_file", web_.ca_file().string()}});
    auto built = build_http_client();
    ASSERT_TRUE(built) << built.error().message;
    client_ = *built;
  }
  DownloadJob job(const std::string& path, const std::string& target,
                  std::optional<std::string> sha1 = std::nullopt) {
    return DownloadJob{web_.url(path), dir_ / target, std::move(sha1), false};
  }
  // The fixture's host as the player's sentences name it.
  std::string host() const { return "127.0.0.1:" + std::to_string(web_.port()); }

  FakeClock clock_{std::chrono::milliseconds(250)};
  TempDir dir_;
  HttpsFixture web_;
  std::optional<testing::ScopedBuiltin> ca_;
  RecordingApp app_;
  std::deque<StageProgress> sinks_;
  // A sink showing the work as `stage` of the bar, through app_.
  ProgressSink& sink(const ProgressStage& stage) { return sinks_.emplace_back(app_, stage); }
  HttpClient::Ptr client_;
};

TEST_F(BatchTest, VerifiedDownloadKeepsFetchesAndReplaces) {
  web_.serve_file("/hello", "hello\n");
  web_.serve_file("/long", kLongText);
  write_file(dir_ / "ok", "hello\n");
  write_file(dir_ / "wrong", "HELLO\n");
  write_file(dir_ / "present", std::string(33, 'p'));
  write_file(dir_ / "short", std::string(32, 's'));
  // A pipe where a file belongs is no file in place (and must not stall the check).
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "pipe2").c_str(), 0600), 0);
  // A body many write blocks long, with a last block that is not full.
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i) + ",";
  Sha1Stream big_digest;
  big_digest.update(big);
  const std::string big_sha1 = *big_digest.final_hex();
  web_.serve_file("/big", big);
  struct Case {
    const char* path;
    const char* target;
    std::optional<std::string> sha1;
    uint64_t written;
    std::string content;
    size_t requests;
  } cases[] = {
      {"/hello", "ok", kHelloSha1, 0, "hello\n", 0},  // already right
      {"/hello", "wrong", "  F572D396FAE9206628714FB2CE00F72E94F2258F ", 6, "hello\n", 1},
      {"/hello", "new/deep/file", kHelloSha1, 6, "hello\n", 1},  // parents are made
      {"/long", "present", std::nullopt, 0, std::string(33, 'p'), 0},
      {"/long", "short", std::nullopt, kLongText.size(), kLongText, 1},
      {"/hello", "pipe", kHelloSha1, 6, "hello\n", 1},
      {"/long", "pipe2", std::nullopt, kLongText.size(), kLongText, 1},
      {"/big", "big", big_sha1, big.size(), big, 1},
  };
  for (const auto& c : cases) {
    web_.clear_requests();
    auto got = download_verified_sha1(*client_, web_.url(c.path), dir_ / c.target, c.sha1);
    ASSERT_TRUE(got) << c.target << ": " << got.error().message;
    EXPECT_EQ(*got, c.written) << c.target;
    EXPECT_EQ(read_file(dir_ / c.target), c.content) << c.target;
    EXPECT_EQ(web_.requests().size(), c.requests) << c.target;
    EXPECT_FALSE(fs::exists(part_path(dir_ / c.target))) << c.target;
  }
  EXPECT_TRUE(clock_.pauses().empty());
}

TEST_F(BatchTest, VerifiedDownloadFailures) {
  web_.on("GET", "/500", Reply::text(500, "no"));
  web_.serve_file("/hello", "hello\n");
  write_file(dir_ / "empty", "");
  auto failed = download_verified_sha1(*client_, web_.url("/500"), dir_ / "empty", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Сервер " + host() + " сейчас не работает (ошибка 500). Попробуй позже.");
  EXPECT_EQ(failed.error().detail, web_.url("/500") + ": HTTP 500 Internal Server Error");
  EXPECT_EQ(web_.count("GET", "/500"), 3u);
  EXPECT_EQ(clock_.pauses(), (std::vector<long>{150, 300, 450}));
  EXPECT_FALSE(fs::exists(dir_ / "empty"));  // no empty file pretends to be a download

  // A body that does not match its digest is removed, target and temporary file alike.
  write_file(dir_ / "bad", "old content");
  auto mismatch =
      download_verified_sha1(*client_, web_.url("/hello"), dir_ / "bad", std::string(40, 'a'));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message,
            "Файл с сервера " + host() +
                " скачался повреждённым: контрольная сумма SHA-1 не совпала. Попробуй ещё раз.");
  EXPECT_EQ(mismatch.error().detail, web_.url("/hello") + ": SHA-1 не совпал: " + kHelloSha1 +
                                         " вместо " + std::string(40, 'a'));
  EXPECT_EQ(web_.count("GET", "/hello"), 3u);
  EXPECT_FALSE(fs::exists(dir_ / "bad"));
  EXPECT_FALSE(fs::exists(dir_ / "bad.part"));

  // 39 digits or a non-hex digit: no digest to check the file by, and no request.
  for (const std::string& sha1 : {kHelloSha1.substr(1), "g" + kHelloSha1.substr(1)}) {
    web_.clear_requests();
    auto malformed = download_verified_sha1(*client_, web_.url("/hello"), dir_ / "m.jar", sha1);
    ASSERT_FALSE(malformed) << sha1;
    EXPECT_EQ(malformed.error().message, malformed_digest_sentence("m.jar"));
    EXPECT_TRUE(web_.requests().empty());
    EXPECT_FALSE(fs::exists(dir_ / "m.jar"));
  }

  // A blank digest is none, as everywhere a digest is given: the file is fetched unchecked.
  web_.clear_requests();
  auto blank = download_verified_sha1(*client_, web_.url("/hello"), dir_ / "blank.jar", " \t");
  ASSERT_TRUE(blank) << blank.error().message;
  EXPECT_EQ(web_.count("GET", "/hello"), 1u);

  auto refused =
      download_verified_sha1(*client_, "https://127.0.0.1:1/x", dir_ / "x", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, http_failure_sentence(HttpFailure::connect, "127.0.0.1:1"));
  EXPECT_TRUE(refused.error().detail.starts_with("https://127.0.0.1:1/x: curl error 7 "))
      << refused.error().detail;
}

// The plain GETs after a failed engine are held to the expected size too: the engine refused a
// body longer than the catalogue says, and so does every plain attempt after it.
TEST_F(BatchTest, PlainAttemptsAfterTheEngineKeepTheExpectedSize) {
  const std::string longer(300'000, 'x');
  web_.serve_file("/runtime.tar.gz", longer);
  VerifyOptions options;
  options.road = FetchRoad::kEngineThenRetried;
  const fs::path dest = dir_ / "runtime.tar.gz";
  Status got = download_verified(*client_, web_.url("/runtime.tar.gz"), dest,
                                 ExpectedFile{6, std::nullopt, std::nullopt, ""}, options);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("Файл длиннее заявленного: ")) << got.error().message;
  EXPECT_EQ(web_.count("GET", "/runtime.tar.gz"), 1u + 3);  // the engine's probe, 3 plain GETs
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(part_path(dest)));
}

// A refusal after a redirect names the host that sent it, on every road.
TEST_F(BatchTest, ARefusalNamesTheHostThatSentIt) {
  HttpsFixture other;
  other.on("GET", "/gone", Reply::text(404, "no"));
  web_.on("GET", "/moved", Reply::redirect(302, other.url("/gone")));
  const std::string sentence =
      http_status_sentence(404, "127.0.0.1:" + std::to_string(other.port()));
  auto batch = download_verified_sha1(*client_, web_.url("/moved"), dir_ / "f", std::nullopt);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, sentence);
  EXPECT_EQ(batch.error().detail, web_.url("/moved") + ": HTTP 404 Not Found");
  auto document = get_json(*client_, web_.url("/moved"));
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().message, sentence);
  Status engine = download_file(*client_, web_.url("/moved"), dir_ / "big.zip",
                                sink(stages::kPackDownload), std::nullopt);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message, sentence);
}

TEST_F(BatchTest, BatchFetchesEveryJobAndCountsFinishedFiles) {
  EXPECT_TRUE(download_many({}, sink(stages::kAssets)));
  EXPECT_TRUE(app_.events().empty());

  web_.serve_file("/hello", "hello\n");
  web_.serve_file("/long", kLongText);
  write_file(dir_ / "objects" / "ok", "hello\n");
  std::vector<DownloadJob> jobs;
  for (int i = 0; i < 30; ++i)
    jobs.push_back(job("/hello", "objects/f" + std::to_string(i), kHelloSha1));
  jobs.push_back(job("/hello", "objects/ok", kHelloSha1));
  // The same target twice and two targets that share a temporary file ("lib.part").
  jobs.push_back(job("/hello", "libs/same", kHelloSha1));
  jobs.push_back(job("/hello", "libs/same", kHelloSha1));
  jobs.push_back(job("/long", "libs/lib.jar"));
  jobs.push_back(job("/hello", "libs/lib.sha1", kHelloSha1));
  ASSERT_TRUE(download_many(jobs, sink(stages::kAssets)));

  for (const auto& j : jobs)
    EXPECT_EQ(read_file(j.target), j.url.ends_with("/long") ? kLongText : "hello\n") << j.target;
  EXPECT_EQ(web_.count("GET", "/hello"), 30u + 1 + 1);  // "ok" stays; "same" once
  EXPECT_EQ(web_.count("GET", "/long"), 1u);
  for (const auto& r : web_.requests()) EXPECT_EQ(r.header("User-Agent"), "VeltrinLauncher/1.5");
  // One request at a time per connection: the batch asks for HTTP/1.1 alone.
  ASSERT_FALSE(web_.offered_protocols().empty());
  for (const auto& p : web_.offered_protocols()) EXPECT_EQ(p, "http/1.1");

  const auto events = app_.payloads("launcher-progress");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(
      events.front(),
      (json{{"text", "Загрузка ресурсов · 0%"}, {"value", 78}, {"max", 100}, {"network", true}}));
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const json& e) {
    return e["text"].get<std::string>().starts_with("Загрузка ресурсов · 100% · ");
  }));
  EXPECT_EQ(events.back()["value"], 89);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i]["value"], events[i - 1]["value"]);
}

TEST_F(BatchTest, FilesInPlaceAreSettledBeforeAnyRequest) {
  web_.serve_file("/hello", "hello\n");
  web_.serve_file("/long", kLongText);
  std::vector<DownloadJob> jobs;
  for (int i = 0; i < 200; ++i) {
    jobs.push_back(job("/hello", "objects/f" + std::to_string(i), kHelloSha1));
    write_file(jobs.back().target, "hello\n");
  }
  // Among them: a wrong file, a short file without a digest and one long enough to stay.
  write_file(jobs[7].target, "hullo\n");
  jobs.push_back(job("/long", "libs/short.jar"));
  write_file(jobs.back().target, std::string(32, 's'));
  jobs.push_back(job("/long", "libs/kept.jar"));
  write_file(jobs.back().target, std::string(33, 'k'));
  ASSERT_TRUE(download_many(jobs, sink(stages::kAssets)));

  EXPECT_EQ(web_.count("GET", "/hello"), 1u);
  EXPECT_EQ(web_.count("GET", "/long"), 1u);
  EXPECT_EQ(read_file(jobs[7].target), "hello\n");
  EXPECT_EQ(read_file(dir_ / "libs" / "short.jar"), kLongText);
  EXPECT_EQ(read_file(dir_ / "libs" / "kept.jar"), std::string(33, 'k'));
  const auto events = app_.payloads("launcher-progress");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back()["value"], 89);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i]["value"], events[i - 1]["value"]);

  // Everything in place: no request at all, and the stage still ends at 100%.
  web_.clear_requests();
  const size_t before = events.size();
  ASSERT_TRUE(download_many(jobs, sink(stages::kAssets)));
  EXPECT_TRUE(web_.requests().empty());
  const auto again = app_.payloads("launcher-progress");
  EXPECT_TRUE(std::any_of(again.begin() + long(before), again.end(), [](const json& e) {
    return e["text"].get<std::string>().starts_with("Загрузка ресурсов · 100% · ");
  }));
  EXPECT_EQ(again.back()["value"], 89);
}

TEST_F(BatchTest, BatchReportsAtMostEightErrorsAfterTryingEveryJob) {
  web_.on("GET", "/500", Reply::text(500, "no"));
  web_.serve_file("/hello", "hello\n");
  std::vector<DownloadJob> jobs;
  for (int i = 0; i < 12; ++i) jobs.push_back(job("/500", "bad" + std::to_string(i)));
  jobs.push_back(job("/hello", "good", kHelloSha1));
  DownloadJob optional = job("/500", "optional");
  optional.optional = true;
  jobs.push_back(optional);
  auto r = download_many(jobs, sink(stages::kLibraries));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Не скачалось 8: Сервер " + host() +
                                   " сейчас не работает (ошибка 500). Попробуй позже.");
  // Every kept failure goes to the log, one line each.
  std::string details;
  for (int i = 0; i < 8; ++i) {
    details += (i ? "\n" : "") + web_.url("/500") + ": HTTP 500 Internal Server Error";
  }
  EXPECT_EQ(r.error().detail, details);
  EXPECT_EQ(web_.count("GET", "/500"), 13u * 3);
  EXPECT_EQ(read_file(dir_ / "good"), "hello\n");

  // Only optional failures: the batch succeeds.
  ASSERT_TRUE(download_many({optional}, sink(stages::kLibraries)));

  // Declared sizes that do not fit in the free space (with 64 MiB to spare) stop the batch before
  // any request.
  web_.clear_requests();
  DownloadJob huge = job("/hello", "huge", kHelloSha1);
  huge.size = uint64_t{1} << 50;
  auto no_room = download_many({job("/hello", "small", kHelloSha1), huge}, sink(stages::kAssets));
  ASSERT_FALSE(no_room);
  EXPECT_TRUE(
      no_room.error().message.starts_with("Не хватает места на диске: загрузка займёт 1.0 ПБ"))
      << no_room.error().message;
  EXPECT_TRUE(web_.requests().empty());

  // A folder that cannot be made stops the batch before any request.
  write_file(dir_ / "file", "x");
  web_.clear_requests();
  auto no_dir = download_many({job("/hello", "file/inner/x")}, sink(stages::kLibraries));
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(web_.requests().empty());
}

// The folders a batch makes count with its files against what the disk can still make, and are
// made only once they fit; a failed batch removes those it made that it left empty.
TEST_F(BatchTest, FoldersAreMadeOnlyOnceTheyFitAndGoWhenTheBatchFails) {
  testing::FakeDisk disk;
  web_.serve_file("/hello", "hello\n");
  web_.on("GET", "/500", Reply::text(500, "no"));
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += "/d";
  std::vector<DownloadJob> jobs;
  for (int i = 0; i < 10; ++i)
    jobs.push_back(job("/hello", "tree/" + std::to_string(i) + deep + "/f", kHelloSha1));
  // 10 files and 211 folders ("tree", and 21 below it for each file) against 1,024 kept free.
  disk.set_free(FakeDisk::kPlenty, kDownloadEntryMargin + 220);
  auto refused = download_many(jobs, sink(stages::kLibraries));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Не хватает места на диске: файлов и папок в загрузке — 221, а на диске можно "
            "создать ещё только 1244. Освободи место и попробуй ещё раз.");
  EXPECT_TRUE(web_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  disk.set_free(FakeDisk::kPlenty, kDownloadEntryMargin + 221);
  ASSERT_TRUE(download_many(jobs, sink(stages::kLibraries)));

  // A failed batch: the folder of the file it fetched stays; those of the failed one go.
  auto failed = download_many({job("/hello", "kept/a/b/f", kHelloSha1), job("/500", "gone/a/b/f")},
                              sink(stages::kLibraries));
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_file(dir_ / "kept" / "a" / "b" / "f"), "hello\n");
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_TRUE(fs::is_directory(dir_.path()));
}

// A host where every file fails: once eight files failed every attempt, no worker starts
// another one (200 files run on 50 threads, four each), and the batch ends with its text.
TEST_F(BatchTest, EightFailedFilesStartNoMoreFiles) {
  web_.on("GET", "/500", Reply::text(500, "no"));
  std::vector<DownloadJob> jobs;
  for (int i = 0; i < 200; ++i) jobs.push_back(job("/500", "bad" + std::to_string(i)));
  const BatchPlan plan = plan_batch(jobs.size());
  ASSERT_EQ(plan.threads, 50u);
  auto r = download_many(jobs, sink(stages::kAssets));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Не скачалось 8: Сервер " + host() +
                                   " сейчас не работает (ошибка 500). Попробуй позже.");
  // Each thread's first file, and at most one more file for each of the first seven failures.
  const size_t started = web_.count("GET", "/500") / 3;
  EXPECT_EQ(web_.count("GET", "/500") % 3, 0u);
  EXPECT_LE(started, plan.threads + 7);
  EXPECT_GE(started, 8u);
  for (const auto& j : jobs) EXPECT_FALSE(fs::exists(part_path(j.target))) << j.target;
}

TEST_F(BatchTest, GetJson) {
  web_.on("GET", "/ok", Reply::json(200, {{"b", 1}, {"a", {1, 2}}}));
  web_.on("GET", "/text", Reply::text(200, "not json"));
  web_.on("GET", "/busy", Reply::text(503, "later"));
  auto ok = get_json(*client_, web_.url("/ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"a":[1,2],"b":1})");

  // A reply that is not JSON, or JSON nested 100,000 deep, is refused at once.
  web_.on("GET", "/deep", Reply::text(200, std::string(100'000, '[') + std::string(100'000, ']')));
  for (const char* path : {"/text", "/deep"}) {
    auto text = get_json(*client_, web_.url(path));
    ASSERT_FALSE(text);
    EXPECT_EQ(
        text.error().message,
        "Сервер " + host() + " прислал ответ, который не удалось прочитать. Попробуй ещё раз.");
    EXPECT_TRUE(
        text.error().detail.starts_with(web_.url(path) + ": error decoding response body: "))
        << text.error().detail;
    EXPECT_EQ(web_.count("GET", path), 1u);
  }
  EXPECT_TRUE(clock_.pauses().empty());

  // A reply too long or too slow for a game document fails at once: an endless body, a body
  // that keeps trickling. The endless body has an hour to reach the cap, so only the cap can end
  // it, however slowly the bytes come.
  Reply endless = Reply::text(200, "[" + std::string(1u << 20, ' '));
  endless.endless = true;
  web_.on("GET", "/endless", endless);
  auto huge = get_json(*client_, web_.url("/endless"), {.total_timeout = std::chrono::hours(1)});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, http_failure_sentence(HttpFailure::too_large, host()));
  EXPECT_EQ(huge.error().detail, web_.url("/endless") + ": reply body larger than 4194304 bytes");
  EXPECT_EQ(web_.count("GET", "/endless"), 1u);
  EXPECT_TRUE(clock_.pauses().empty());
  Reply trickle = Reply::text(200, " ");
  trickle.endless = true;
  trickle.piece_pause = std::chrono::milliseconds(20);
  web_.on("GET", "/trickle", trickle);
  // The trickle never ends; what ended it is the document's own time-out on the body, not the
  // low-speed cut of a minute (a failed body is final, as the endless one shows). A loaded
  // machine may miss the same time-out before the reply head, in the TLS handshake, and such an
  // attempt is tried again after a pause: the pauses are not this case's to count.
  auto slow =
      get_json(*client_, web_.url("/trickle"), {.total_timeout = std::chrono::milliseconds(1000)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, http_failure_sentence(HttpFailure::timeout, host()));
  EXPECT_EQ(slow.error().detail,
            web_.url("/trickle") + ": timed out reading the reply body (total time-out)");
  const size_t retries = clock_.pauses().size();

  auto busy = get_json(*client_, web_.url("/busy"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message,
            "Сервер " + host() + " сейчас не работает (ошибка 503). Попробуй позже.");
  EXPECT_EQ(busy.error().detail, web_.url("/busy") + ": HTTP 503 Service Unavailable");
  EXPECT_EQ(web_.count("GET", "/busy"), 4u);
  const std::vector<long> pauses = clock_.pauses();
  EXPECT_EQ(std::vector<long>(pauses.begin() + long(retries), pauses.end()),
            (std::vector<long>{300, 600, 900, 1200}));
}

// The batch client has the low-speed limit too (a "second" of 10 ms makes its 60 s period
// 0.6 s): a file that drips is cut and tried again.
TEST_F(BatchTest, ADrippingFileIsTriedAgain) {
  clock_.shorten_timeouts(std::chrono::milliseconds(10));
  // 64 KiB, one byte every 50 ms: 20 bytes a second for almost an hour, so only the limit can
  // have ended the first try.
  Reply drip = Reply::text(200, std::string(64 * 1024, 'd'));
  drip.piece = 1;
  drip.piece_pause = std::chrono::milliseconds(50);
  web_.on_sequence("GET", "/slow", {drip, Reply::text(200, "hello\n")});
  ASSERT_TRUE(download_many({job("/slow", "slow", kHelloSha1)}, sink(stages::kLibraries)));
  EXPECT_EQ(read_file(dir_ / "slow"), "hello\n");
  EXPECT_EQ(web_.count("GET", "/slow"), 2u);
  EXPECT_EQ(clock_.pauses(), std::vector<long>{150});
}

// The system refuses threads once the batch has begun: the batch ends with an error, without
// unwinding past threads it started, and works again after.
TEST_F(BatchTest, ARefusedThreadEndsTheBatchWithAnError) {
  web_.serve_file("/hello", "hello\n");
  testing::FailingThreadStarts refuse;
  struct RefusingSink final : ProgressSink {
    explicit RefusingSink(testing::FailingThreadStarts& r) : refuse(r) {}
    void begin() override { refuse.arm(); }
    void bytes(uint64_t, uint64_t, uint64_t, MonoTime) override {}
    void files(uint64_t, uint64_t, uint64_t, MonoTime) override {}
    void step(uint64_t, uint64_t) override {}
    testing::FailingThreadStarts& refuse;
  } refusing(refuse);
  std::vector<DownloadJob> jobs;
  for (int i = 0; i < 40; ++i) jobs.push_back(job("/hello", "f" + std::to_string(i), kHelloSha1));
  Status failed = download_many(jobs, refusing);
  refuse.disarm();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Системе не хватило ресурсов, чтобы запустить загрузку. Закрой лишние программы и "
            "попробуй ещё раз.");
  EXPECT_EQ(web_.count("GET", "/hello"), 0u);

  ASSERT_TRUE(download_many(jobs, sink(stages::kLibraries)));
  EXPECT_EQ(read_file(dir_ / "f39"), "hello\n");
}

}  // namespace
}  // namespace veltrin
