// The pack archive fetch against the HTTPS fixture on loopback: reuse by stamp, the link rules,
// the cloud-drive rewrite, the size and SHA-256 checks, and broken transfers.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "archive/zip_fixtures.h"
#include "core/text.h"
#include "download/batch.h"
#include "download/download_internal.h"
#include "install/pack_fetch.h"
#include "net/install_client.h"
#include "play/progress_stages.h"
#include "security/digest.h"
#include "support/fake_clock.h"
#include "support/https_fixture.h"
#include "support/peak_rss.h"
#include "support/range_faults.h"
#include "support/recording_app.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RecordedRequest;
using testing::Reply;
using testing::write_file;
using namespace zip_testing;  // NOLINT(google-build-using-namespace)

// The .invalid domain is reserved and never resolves, so a share link that was requested without
// being rewritten could not reach any server.
constexpr const char* kShareHost = "drive.share.invalid";
constexpr const char* kDefaultId = "0123456789abcdefghijklmnopqrstuvw";
// Compared with the whole error text, so a change of wording in the install code has to be
// repeated here.
constexpr std::string_view kBadDigest =
    "Архив сборки повреждён или подменён: SHA-256 не совпал. Попробуй ещё раз; если повторится — "
    "напиши администрации.";

// Hashes in memory with OpenSSL directly, so the expected digest does not come from the file
// hashing used elsewhere in these tests.
std::string sha256_hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return hex_encode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// A pack archive: "pack/mmc-pack.json", five jars and `extra` bytes of incompressible filler.
std::string fetch_pack_zip(size_t extra = 0) {
  // All entries sit under pack/, which is why a successful fetch is expected to return
  // pack_extract/pack and not pack_extract itself.
  std::vector<RawEntry> entries{stored("pack/mmc-pack.json", "{}")};
  for (int i = 0; i < 5; ++i)
    entries.push_back(deflated("pack/mods/m" + std::to_string(i) + ".jar", payload(3000, 500)));
  // Stored rather than deflated, so each extra byte makes the archive exactly one byte longer. The
  // last test relies on that to hit an exact archive size.
  if (extra != 0) entries.push_back(stored("pack/filler.bin", payload(0, extra)));
  return build_zip(entries);
}

// Joins a loopback HTTPS server, a recording app and a fresh cache directory around one
// PackContext. Tests set up replies on web_, adjust ctx_, call fetch, and then inspect the
// requests, the progress events and the files left in the cache.
class PackFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The overrides go in before the client is built, so that it can pick up the fixture's CA
    // file. The download host carries the fixture's port, which is known only at run time.
    builtins_.emplace(
        nlohmann::json{{"ca_file", web_.ca_file().string()},
                       {"drive_share_host", kShareHost},
                       {"drive_download_host", "localhost:" + std::to_string(web_.port())},
                       {"drive_default_file_id", kDefaultId}});
    auto built = build_http_client();
    ASSERT_TRUE(built) << built.error().message;
    client_ = *built;
    ctx_.url = web_.url("/pack.zip");
    ctx_.version = "0.13.15";
    ctx_.build = 4;
    ctx_.cache_dir = dir_ / "cache";
    fs::create_directories(ctx_.cache_dir);
  }

  // Reads ctx_ at the time of the call, so a test changes the pack simply by assigning its fields
  // between two fetches.
  Result<fs::path> fetch() {
    return download_and_extract_pack(app_, *client_, ctx_, install_stages().fetch);
  }
  // A fetch that wrongly succeeds yields a text no expected error equals, so the comparison fails
  // with a readable message instead of asking a successful result for its error.
  std::string failure(const Result<fs::path>& r) {
    return r.ok() ? "succeeded: " + r->string() : r.error().message;
  }
  fs::path cache(const char* name) const { return ctx_.cache_dir / name; }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const json& e : app_.payloads("launcher-progress")) out.push_back(e["text"]);
    return out;
  }
  bool saw(std::string_view text) const {
    const auto t = texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }

  testing::FakeClock clock_{std::chrono::milliseconds(250)};
  testing::TempDir dir_;
  testing::HttpsFixture web_;
  // Optional because its values are put together in SetUp. Declared after web_, it is destroyed
  // before the server whose address it holds.
  std::optional<testing::ScopedBuiltin> builtins_;
  testing::RecordingApp app_;
  HttpClient::Ptr client_;
  PackContext ctx_;
};

TEST_F(PackFetchTest, FetchesChecksExtractsAndThenReusesWithoutARequest) {
  const std::string zip = fetch_pack_zip();
  web_.serve_file("/pack.zip", zip);
  ctx_.size = zip.size();
  ctx_.sha256 = ascii_lower(sha256_hex(zip));
  for (char& c : ctx_.sha256) c = char(std::toupper(c));  // upper-case digits match too

  Result<fs::path> root = fetch();
  ASSERT_TRUE(root.ok()) << failure(root);
  EXPECT_EQ(*root, cache("pack_extract") / "pack");
  // The stamp is the link, the version and the build joined by bars, then a last field that the
  // context does not set. Size and digest are not in it, so changing only those leaves an existing
  // stamp matching.
  EXPECT_EQ(read_file(cache("pack-stamp.txt")), ctx_.url + "|0.13.15|4|5");
  EXPECT_EQ(read_file(cache("modpack.zip")), zip);
  EXPECT_TRUE(saw("Загрузка сборки · 0%"));
  EXPECT_TRUE(saw("Проверка сборки · 0%"));
  EXPECT_TRUE(saw("Распаковка сборки · 0%"));
  // The value must never fall back, across the change from download to check to extraction as well
  // as within a stage. Equal neighbours are allowed.
  uint64_t last = 0;
  for (const json& e : app_.payloads("launcher-progress")) {
    EXPECT_GE(e["value"].get<uint64_t>(), last) << e;
    last = e["value"];
  }
  EXPECT_EQ(last, 45u);  // the extraction stage's end, where the install stage starts

  // A matching stamp beside the extraction: no request, no event, even without the archive.
  web_.clear_requests();
  app_.clear();
  fs::remove(cache("modpack.zip"));
  // The same stamp with a blank before it and a newline after it still has to match, so
  // surrounding whitespace is ignored.
  write_file(cache("pack-stamp.txt"), " " + ctx_.url + "|0.13.15|4|5\n");
  root = fetch();
  ASSERT_TRUE(root.ok()) << failure(root);
  EXPECT_EQ(*root, cache("pack_extract") / "pack");
  EXPECT_TRUE(web_.requests().empty());
  EXPECT_TRUE(app_.events().empty());

  // A stamp whose extraction is gone, or another build: fetched again.
  fs::remove_all(cache("pack_extract"));
  ASSERT_TRUE(fetch().ok());
  EXPECT_FALSE(web_.requests().empty());
  web_.clear_requests();
  // The extraction is present again here, so the changed build alone must make the stamp stale.
  ctx_.build = 5;
  ASSERT_TRUE(fetch().ok());
  EXPECT_FALSE(web_.requests().empty());
  EXPECT_EQ(read_file(cache("pack-stamp.txt")), ctx_.url + "|0.13.15|5|5");
}

TEST_F(PackFetchTest, AStampPastItsLengthIsNeverReadWhole) {
  const std::string zip = fetch_pack_zip();
  web_.serve_file("/pack.zip", zip);
  ctx_.size = zip.size();
  ctx_.sha256 = ascii_lower(sha256_hex(zip));
  ASSERT_TRUE(fetch().ok());
  // A stamp of 96 MiB that takes no room: it matches nothing, the pack is fetched again and the
  // stamp rewritten, and the stamp never costs its size in memory.
  testing::write_sparse_file(cache("pack-stamp.txt"), uint64_t{96} << 20);
  web_.clear_requests();
  // Measuring starts after a full fetch has already run, so the memory an ordinary fetch needs is
  // largely in the peak before the oversized stamp is met.
  const testing::PeakRss memory;
  Result<fs::path> root = fetch();
  ASSERT_TRUE(root.ok()) << failure(root);
  EXPECT_FALSE(web_.requests().empty());
  EXPECT_EQ(read_file(cache("pack-stamp.txt")), ctx_.url + "|0.13.15|4|5");
  if (testing::kPeakRssMeaningful && memory.available()) {
    // Half of the stamp's 96 MiB: reading it whole would exceed this, while the fetch of the small
    // archive stays far below.
    EXPECT_LT(memory.grown(), uint64_t{48} << 20);
  }
}

TEST_F(PackFetchTest, SizeAndDigestChecks) {
  const std::string zip = fetch_pack_zip();
  web_.serve_file("/pack.zip", zip);
  const std::string digest = sha256_hex(zip);
  // Plants a stamp and an extraction from an earlier pack before fetching, so the checks show that
  // a failed fetch removes old leftovers, not merely that it creates nothing new.
  const auto expect_clean_failure = [&](const std::string& text) {
    write_file(cache("pack-stamp.txt"), "old");
    fs::create_directories(cache("pack_extract") / "old");
    EXPECT_EQ(failure(fetch()), text);
    EXPECT_FALSE(fs::exists(cache("modpack.zip")));
    EXPECT_FALSE(fs::exists(cache("pack_extract")));
    EXPECT_FALSE(fs::exists(cache("pack-stamp.txt")));
  };

  // The server delivers the whole archive, but the expected size is one byte more, so the size
  // check alone must refuse it.
  ctx_.size = zip.size() + 1;
  expect_clean_failure("Архив сборки скачался не полностью или подменён: размер " +
                       std::to_string(zip.size()) + " вместо " + std::to_string(zip.size() + 1) +
                       ". Попробуй ещё раз.");

  // Size 0 means no size check, which lets the fetch get as far as the digest. Sixty-four letters
  // a are a well-formed SHA-256, so the refusal comes from comparing it and not from its form.
  ctx_.size = 0;
  ctx_.sha256 = std::string(64, 'a');
  expect_clean_failure(std::string(kBadDigest));
  EXPECT_TRUE(saw("Проверка сборки · 0%"));

  // A digest that is no SHA-256 refuses the pack before any request, and leaves the cache alone.
  for (const std::string& bad : {digest.substr(1), digest.substr(1) + "g", std::string("xyz")}) {
    app_.clear();
    web_.clear_requests();
    write_file(cache("pack-stamp.txt"), "old");
    // The values are 63 digits, 64 characters ending in the non-hex letter g, and a short word, so
    // both the length and the alphabet are tested.
    ctx_.sha256 = bad;
    EXPECT_EQ(failure(fetch()), malformed_digest_sentence("modpack.zip")) << bad;
    EXPECT_TRUE(web_.requests().empty()) << bad;
    EXPECT_EQ(read_file(cache("pack-stamp.txt")), "old");
  }
  // A blank one is none: no check, no check stage.
  app_.clear();
  ctx_.sha256 = "  ";
  // The size is still 0 from above, so this archive is accepted with neither check.
  ASSERT_TRUE(fetch().ok());
  EXPECT_FALSE(saw("Проверка сборки · 0%"));
  // The fetch just above left a matching stamp. With it in place the next call would reuse the
  // extraction and never look at the padded digest.
  fs::remove(cache("pack-stamp.txt"));
  ctx_.sha256 = "  " + digest + "\n";
  ctx_.size = zip.size();
  ASSERT_TRUE(fetch().ok());
}

TEST_F(PackFetchTest, LinksThatAreNotHttpsAreRefusedWithoutARequest) {
  web_.serve_file("/pack.zip", fetch_pack_zip());
  for (const std::string& url : std::vector<std::string>{
           "   ", "http://127.0.0.1:" + std::to_string(web_.port()) + "/pack.zip",
           "https://user:pw@127.0.0.1/pack.zip", "not a link"}) {
    ctx_.url = url;
    // The link with a user name and password is refused although its scheme is right. A link of
    // blanks is refused too, unlike the empty link, which the next test expects to stand for the
    // default file.
    EXPECT_EQ(failure(fetch()), "Ссылка на сборку должна быть https://") << url;
  }
  EXPECT_TRUE(web_.requests().empty());
}

TEST_F(PackFetchTest, DriveLinksAreRewrittenToTheDownloadHost) {
  const std::string zip = fetch_pack_zip();
  web_.on("GET", "/download", Reply::text(200, zip, "application/octet-stream"));
  const std::string download_host = "localhost:" + std::to_string(web_.port());
  // An id in the path wins over one in the query, and a link with neither falls back to the
  // default. A path that stops at /d/ gives an empty id, not the default. In the last row the id
  // ends where the second id= begins, giving Q1.
  const std::pair<std::string, std::string> cases[] = {
      {"", kDefaultId},
      {std::string("https://") + kShareHost + "/file/d/ABC/view?usp=sharing", "ABC"},
      {std::string("https://") + kShareHost + "/d/ABC?usp=sharing", "ABC"},
      {std::string("https://") + kShareHost + "/open?id=XYZ&authuser=0", "XYZ"},
      {std::string("https://") + kShareHost + "/file/d/ABC/view?id=XYZ", "ABC"},
      {std::string("https://") + kShareHost + "/open?x=1", kDefaultId},
      {std::string("https://") + kShareHost + "/d/", ""},
      {"https://" + download_host + "/uc?id=Q1id=Q2&export=download", "Q1"},
  };
  for (const auto& [url, id] : cases) {
    SCOPED_TRACE(url);
    web_.clear_requests();
    fs::remove(cache("pack-stamp.txt"));
    ctx_.url = url;
    // The rewrite is checked twice: here as a pure function, and below through the query the
    // server really received.
    EXPECT_EQ(pack_download_address(url).address,
              "https://" + download_host + "/download?id=" + id + "&export=download&confirm=t");
    Result<fs::path> root = fetch();
    ASSERT_TRUE(root.ok()) << failure(root);
    const auto got = web_.requests("GET", "/download");
    ASSERT_FALSE(got.empty());
    for (const RecordedRequest& r : got)
      EXPECT_EQ(r.query, "id=" + id + "&export=download&confirm=t");
    // The stamp keeps the link as configured, not the rewritten address. For the empty link it
    // therefore begins with a bar.
    EXPECT_EQ(read_file(cache("pack-stamp.txt")), url + "|0.13.15|4|5");
  }
  // Any other link is fetched as it is.
  EXPECT_FALSE(pack_download_address("https://example.invalid/p.zip").drive);
  EXPECT_EQ(pack_download_address("https://example.invalid/p.zip").address,
            "https://example.invalid/p.zip");
}

// Range `index` of the download plan as the fixture's reply.
Reply range_reply(const std::string& body, const ChunkRange& c) {
  // The end of a range is inclusive, hence the + 1: start 0 and end 0 give one byte and the header
  // bytes 0-0 followed by the total.
  Reply rep = Reply::text(206, body.substr(c.start, c.end - c.start + 1), "application/zip");
  rep.headers.emplace_back("Content-Range", "bytes " + std::to_string(c.start) + "-" +
                                                std::to_string(c.end) + "/" +
                                                std::to_string(body.size()));
  return rep;
}

// A large archive fetched in ranges: a range that stalls half-way is tried again; a range that
// keeps breaking off fails the fetch, leaving no archive, extraction or stamp; the next try
// fetches only that range again and completes.
TEST_F(PackFetchTest, BrokenTransfersAndAResumedSecondTry) {
  const std::string zip = fetch_pack_zip(9 * 1024 * 1024);
  const auto plan = plan_chunks(zip.size());
  // The request counts below are built on six ranges, so a change in the plan stops the test here
  // first.
  ASSERT_EQ(plan.size(), 6u);
  ctx_.size = zip.size();
  ctx_.sha256 = sha256_hex(zip);
  // Ranges may be requested at the same time, so the handler counts stalls under this lock.
  std::mutex mu;
  int stalls = 0;
  bool breaking = false;
  web_.on("GET", "/pack.zip", [&](const RecordedRequest& r) {
    const std::string range = r.header("Range").value_or("");
    std::lock_guard lock(mu);
    for (const ChunkRange& c : plan) {
      if (range != "bytes=" + std::to_string(c.start) + "-" + std::to_string(c.end)) continue;
      Reply rep = range_reply(zip, c);
      // The counter moves only when range 1 is requested, because the index is tested first. Only
      // the first request for that range stalls, and its retry is served whole.
      if (c.index == 1 && stalls++ == 0) rep.stall_after = rep.body.size() / 2;
      if (c.index == 2 && breaking) {
        // Announces the full length and then sends half, so the client sees the transfer end early
        // and cannot take the half for a complete range.
        rep.announced_length = rep.body.size();
        rep.body.resize(rep.body.size() / 2);
      }
      return rep;
    }
    if (range == "bytes=0-0") return range_reply(zip, {0, 0, 0});
    // Reached by a request that names none of the planned ranges, such as a plain download of the
    // whole file. While breaking is set it is cut in half too, so falling back to one stream
    // cannot rescue the fetch.
    Reply whole =
        Reply::text(200, zip.substr(0, breaking ? zip.size() / 2 : zip.size()), "application/zip");
    whole.announced_length = zip.size();
    return whole;
  });
  std::thread releaser([&] {
    // Seven requests are the one-byte probe and the six ranges. Waiting for them all means that
    // range 1 has been requested, and so given its stalling reply, before the stalls are released.
    ASSERT_TRUE(web_.wait_for("GET", "/pack.zip", 7, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    web_.release_stalls();
  });
  Result<fs::path> root = fetch();
  releaser.join();
  ASSERT_TRUE(root.ok()) << failure(root);
  // The probe, six ranges and the one retry of range 1 make 8.
  EXPECT_EQ(web_.count("GET", "/pack.zip"), 1u + 6 + 1);
  // Hashing the unpacked filler shows that the ranges were written at their right places, since it
  // covers nearly the whole archive.
  EXPECT_EQ(sha256_file_hex(*root / "filler.bin"), sha256_hex(payload(0, 9 * 1024 * 1024)));

  breaking = true;
  // Without a new build the stamp from the first fetch would match and no request would be made at
  // all.
  ctx_.build = 5;
  web_.clear_requests();
  root = fetch();
  ASSERT_FALSE(root.ok());
  EXPECT_FALSE(fs::exists(cache("modpack.zip")));
  EXPECT_FALSE(fs::exists(cache("pack_extract")));
  EXPECT_FALSE(fs::exists(cache("pack-stamp.txt")));
  // That is 11 requests: the probe, six first tries, three more for range 2 and the single stream
  // tried last.
  EXPECT_EQ(web_.count("GET", "/pack.zip"), 1u + 6 + 3 + 1);  // range 2 four times, one stream

  breaking = false;
  web_.clear_requests();
  root = fetch();
  ASSERT_TRUE(root.ok()) << failure(root);
  std::vector<std::string> ranges;
  for (const auto& r : web_.requests("GET", "/pack.zip"))
    ranges.push_back(r.header("Range").value_or(""));
  // Only the probe and range 2 are requested, so the other five ranges must have outlived the
  // failed fetch, although no modpack.zip was left. With one range missing the order of requests
  // is fixed and can be compared exactly.
  EXPECT_EQ(ranges,
            (std::vector<std::string>{"bytes=0-0", "bytes=" + std::to_string(plan[2].start) + "-" +
                                                       std::to_string(plan[2].end)}));
  EXPECT_EQ(read_file(cache("pack-stamp.txt")), ctx_.url + "|0.13.15|5|5");
}

// The first attempt at range 0 delivers the archive's true bytes and then fails (a byte too many,
// a broken connection); its retry brings other bytes. The archive on disk is then not the one
// the feed describes: the SHA-256 check refuses it and nothing is extracted.
TEST_F(PackFetchTest, ARangeRetriedWithOtherBytesFailsTheDigestCheck) {
  constexpr size_t kSize = 9u << 20;  // six ranges of 1.5 MiB, whole 256 KiB write blocks
  // An archive with one filler byte, less that byte, is the fixed overhead of headers and other
  // entries. Taking it from 9437184 leaves the filler length that makes the archive exactly kSize.
  const std::string zip = fetch_pack_zip(kSize - (fetch_pack_zip(1).size() - 1));
  ASSERT_EQ(zip.size(), kSize);
  const ChunkRange first = plan_chunks(zip.size()).at(0);
  ctx_.size = zip.size();
  ctx_.sha256 = sha256_hex(zip);
  // Shared ownership lets the handlers of both rounds use one copy of the 9 MiB archive.
  const auto served = std::make_shared<const std::string>(zip);
  for (auto how : {testing::AfterWholeRange::kOneByteMore, testing::AfterWholeRange::kBreakOff}) {
    SCOPED_TRACE(how == testing::AfterWholeRange::kOneByteMore ? "one byte more" : "broken off");
    web_.on("GET", "/pack.zip",
            testing::whole_then_broken_range(served, first.start, first.end, how));
    Result<fs::path> root = fetch();
    ASSERT_FALSE(root.ok());
    // The retried bytes have the right length, so the size check has nothing to object to, and the
    // error must be the digest one.
    EXPECT_EQ(root.error().message, kBadDigest);
    EXPECT_FALSE(fs::exists(cache("modpack.zip")));
    EXPECT_FALSE(fs::exists(cache("pack_extract")));
    EXPECT_FALSE(fs::exists(cache("pack-stamp.txt")));
  }
}

}  // namespace
}  // namespace veltrin
