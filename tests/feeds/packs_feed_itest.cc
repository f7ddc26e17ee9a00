// The packs feed refresh against the HTTPS fixture: what it stores, the cache file it writes (and
// when it leaves it alone), the events it sends, the failures that change nothing, `pack_update`,
// the watcher's schedule and overlapping refreshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "config/config.h"
#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/launcher_state.h"
#include "core/packs_cache.h"
#include "core/shared_state.h"
#include "feeds/packs_commands.h"
#include "feeds/packs_feed.h"
#include "support/fake_clock.h"
#include "support/https_fixture.h"
#include "support/recording_app.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsFixture;
using testing::read_file;
using testing::Reply;
using testing::write_file;

// With no packs_url or site_url configured, the feed's address is web_base_url plus this path, so
// the fixture has to serve it.
constexpr const char* kPacksPath = "/api/packs.php";

// The id is fixed, so two calls with different versions describe the same pack, and a feed listing
// both keeps the later one.
json feed_pack(const std::string& version, int build = 9) {
  return {{"id", "tfg"}, {"version", version}, {"build", build}, {"url", "https://x.test/p.zip"}};
}

// Keeps the order in which the events were sent, so comparing the result checks the order as well
// as the names.
std::vector<std::string> names(const testing::RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events()) out.push_back(e.name);
  return out;
}

class PacksFeed : public ::testing::Test {
 protected:
  // The stored packs, packs_known and the last notice outlive a test within the process, so each
  // test must start from a reset.
  void SetUp() override { reset_shared_state_for_tests(); }
  void TearDown() override { reset_shared_state_for_tests(); }

  fs::path cache_file() const { return data_dir() / "packs-cache.json"; }
  // Names in the data folder that begin like the cache's temporary files.
  std::vector<std::string> cache_temporaries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_dir())) {
      std::string name = e.path().filename().string();
      // Searching from position 0 makes this a prefix test: the cache file's own name is too short
      // to match, while a suffix after ".tmp" still does.
      if (name.rfind("packs-cache.json.tmp", 0) == 0) names.push_back(name);
    }
    return names;
  }
  json cache_doc() const { return json::parse(read_file(cache_file())); }
  // An installed pack older than anything the tests advertise, so an update can be announced.
  void install_old_pack() const {
    fs::path instance = data_dir() / "instances" / "tfg";
    fs::create_directories(instance);
    write_file(instance / "pack-meta.json", R"({"build":1,"installed_version":"0.0.1"})");
  }

  // Members are built in the order declared. home_env needs the path of home, and builtins needs
  // the address and CA file of web, so neither pair may be swapped.
  testing::TempDir home;
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  HttpsFixture web;
  testing::ScopedBuiltin builtins{
      {{"web_base_url", web.base_url()}, {"ca_file", web.ca_file().string()}}};
  testing::RecordingApp app;
};

TEST_F(PacksFeed, FirstFetchStoresWritesAndAnnounces) {
  install_old_pack();
  json extra = {{"id", "other"}, {"version", "1"}};
  // The id "tfg" comes twice: 1.0.0 build 12 replaces 0.9 build 9, so three entries become two
  // packs.
  web.on("GET", kPacksPath,
         Reply::json(200, {{"packs", {feed_pack("0.9"), extra, feed_pack("1.0.0", 12)}}}));
  const auto before = std::chrono::system_clock::now();
  // A link planted at the old temporary name is never written through.
  write_file(home / "victim", "the victim's bytes");
  // No refresh has run yet, so the folder must be made here before the link can be put in it.
  fs::create_directories(data_dir());
  fs::create_symlink(home / "victim", data_dir() / "packs-cache.json.tmp");

  ASSERT_TRUE(refresh_packs_feed(app, kPacksFeedCommandSeconds));

  auto request = web.requests("GET", kPacksPath).at(0);
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "VeltrinLauncher/1.5");
  json packs = {{"other", extra}, {"tfg", feed_pack("1.0.0", 12)}};
  EXPECT_EQ(packs_cache_copy(), packs);
  EXPECT_EQ(packs_known.load(), kPacksFetched);

  // Compact, keys sorted, the map as fetched and the time of the save.
  std::string text = read_file(cache_file());
  json doc = json::parse(text);
  // Dumping the parsed document again gives the same text only if the file was written in exactly
  // that form.
  EXPECT_EQ(text, dump_compact(doc));
  EXPECT_EQ(text.rfind(R"({"packs":{"other":)", 0), 0u) << text;
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["packs"], packs);
  ASSERT_TRUE(doc["saved_at"].is_number_unsigned());
  // Both bounds are cut to whole seconds like saved_at. With a start at 100.7 s and a save at
  // 100.9 s, the file says 100, which would fail against the uncut 100.7.
  auto secs = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(doc["saved_at"].get<int64_t>(), secs(before));
  EXPECT_LE(doc["saved_at"].get<int64_t>(), secs(std::chrono::system_clock::now()));
  EXPECT_EQ(read_file(home / "victim"), "the victim's bytes");
  // The one name left is the planted link itself; a temporary left behind by the save would add a
  // second.
  EXPECT_EQ(cache_temporaries(), std::vector<std::string>{"packs-cache.json.tmp"});

  // The feed overlays the configuration and the snapshot, and the notice says so.
  EXPECT_EQ(load_launcher_config()["packs"][0]["version"], "1.0.0");
  ASSERT_EQ(names(app), (std::vector<std::string>{"launcher-state", "pack-update"}));
  json state = app.payloads("launcher-state").at(0);
  EXPECT_EQ(state["pack_version"], "1.0.0");
  EXPECT_EQ(state["pack_build"], 12);
  // The feed gives no pack name, so the expected one is taken from the state event: the two events
  // have to agree on it.
  json payload = {{"available", true},  {"pack_id", "tfg"}, {"pack_name", state["pack_name"]},
                  {"version", "1.0.0"}, {"build", 12},      {"installed_version", "0.0.1"}};
  EXPECT_EQ(app.payloads("pack-update").at(0), payload);
  EXPECT_EQ(pack_update_record(), payload);
}

TEST_F(PacksFeed, RewritesTheFileOnlyForTheFirstSuccessOrAChangedFeed) {
  // The first two replies hold the same pack, once under "pack" and once as a "packs" array. Both
  // read as the same map, so only the third reply counts as a change.
  web.on_sequence("GET", kPacksPath,
                  {Reply::json(200, {{"pack", feed_pack("1")}}),
                   Reply::json(200, {{"packs", {feed_pack("1")}}}),
                   Reply::json(200, {{"pack", feed_pack("2")}})});
  ASSERT_TRUE(refresh_packs_feed(app, 8));
  app.clear();

  // The same feed again: no file written, only the notice.
  write_file(cache_file(), "left alone");
  ASSERT_TRUE(refresh_packs_feed(app, 8));
  // The feed is compared with the map in memory, not with the file: the marker text is not even
  // JSON, and still nothing replaces it.
  EXPECT_EQ(read_file(cache_file()), "left alone");
  EXPECT_EQ(names(app), std::vector<std::string>{"pack-update"});
  app.clear();

  // A changed feed: written and both events.
  ASSERT_TRUE(refresh_packs_feed(app, 8));
  EXPECT_EQ(cache_doc()["packs"], json({{"tfg", feed_pack("2")}}));
  EXPECT_EQ(names(app), (std::vector<std::string>{"launcher-state", "pack-update"}));
  EXPECT_EQ(app.payloads("launcher-state").at(0)["pack_version"], "2");
}

TEST_F(PacksFeed, AfterARestartTheSameFeedRewritesTheFileButSendsNoState) {
  json packs = {{"tfg", feed_pack("1")}};
  fs::create_directories(data_dir());
  write_file(cache_file(), dump_compact(json{{"packs", packs}, {"saved_at", 0}}));
  // Fills the map from the file as at a start, but leaves packs_known short of kPacksFetched, so
  // the next successful fetch still counts as the first.
  load_packs_cache();
  ASSERT_EQ(packs_known.load(), kPacksFromCacheFile);

  web.on("GET", kPacksPath, Reply::json(200, {{"packs", {feed_pack("1")}}}));
  ASSERT_TRUE(refresh_packs_feed(app, 10));
  EXPECT_EQ(packs_known.load(), kPacksFetched);
  EXPECT_EQ(cache_doc()["packs"], packs);
  // The packs in the file are the same before and after, so only the time, planted as 0, can show
  // that the file was written again.
  EXPECT_GT(cache_doc()["saved_at"].get<uint64_t>(), 0u);
  EXPECT_EQ(names(app), std::vector<std::string>{"pack-update"});
}

TEST_F(PacksFeed, AFailedFetchChangesNothingAndSendsNothing) {
  web.on("GET", kPacksPath, Reply::json(200, {{"pack", feed_pack("1")}}));
  ASSERT_TRUE(refresh_packs_feed(app, 8));
  // The baseline for the cases below: after a good fetch of version 1 there is a file, a map and a
  // notice that a failure could damage.
  const std::string file = read_file(cache_file());
  const auto cache = packs_cache_copy();
  const auto record = pack_update_record();
  app.clear();

  web.on("GET", "/elsewhere", Reply::json(200, {{"pack", feed_pack("9")}}));
  struct Case {
    const char* what;
    Reply reply;
  };
  // The padding alone is as long as the limit, so the JSON around it pushes the body over. The
  // document is otherwise valid with a usable id, which leaves its size as the reason to refuse
  // it.
  std::string big =
      R"({"pack": {"id": "tfg", "pad": ")" + std::string(kPacksFeedMaxBytes, 'x') + R"("}})";
  const Case cases[] = {
      {"304", Reply::text(304, "")},
      {"404", Reply::json(404, {{"pack", feed_pack("9")}})},
      {"500", Reply::json(500, {{"pack", feed_pack("9")}})},
      {"html", Reply::text(200, "<!doctype html><p>Maintenance", "text/html")},
      {"not json", Reply::text(200, R"({"pack": {"id": "tfg")")},
      {"empty packs", Reply::json(200, {{"packs", json::array()}, {"pack", feed_pack("9")}})},
      {"no usable pack", Reply::json(200, {{"packs", {{{"id", ""}}, {{"id", 3}}}}})},
      {"document an array", Reply::json(200, {feed_pack("9")})},
      {"too large", Reply::text(200, big, "application/json")},
      {"redirect to http", Reply::redirect(302, "http://127.0.0.1:1/api/packs.php")},
      {"body cut short",
       [] {
         Reply r = Reply::json(200, {{"pack", {{"id", "tfg"}}}});
         // Ten bytes more are announced than are sent. The part that arrives is complete JSON with
         // a usable pack, so parsing alone would not notice the cut.
         r.announced_length = r.body.size() + 10;
         return r;
       }()},
  };
  for (const Case& c : cases) {
    // Replaces the reply set for this path by the previous case.
    web.on("GET", kPacksPath, c.reply);
    EXPECT_FALSE(refresh_packs_feed(app, 8)) << c.what;
    EXPECT_EQ(read_file(cache_file()), file) << c.what;
    EXPECT_EQ(packs_cache_copy(), cache) << c.what;
    EXPECT_EQ(pack_update_record(), record) << c.what;
    EXPECT_TRUE(app.events().empty()) << c.what;
  }
  EXPECT_EQ(web.count("GET", "/elsewhere"), 0u);

  // An https redirect is followed.
  web.on("GET", kPacksPath, Reply::redirect(302, web.url("/elsewhere")));
  EXPECT_TRUE(refresh_packs_feed(app, 8));
  // Version 9 can only have come from the redirect's target, since the feed's own path now answers
  // with nothing but the redirect.
  EXPECT_EQ(cache_doc()["packs"]["tfg"]["version"], "9");
}

TEST_F(PacksFeed, AStalledServerFailsWithinTheTimeOut) {
  testing::FastTimeouts fast(20ms);  // the 5 s time-out lasts 0.1 s
  web.on("GET", kPacksPath, Reply::stalled());
  EXPECT_FALSE(refresh_packs_feed(app, kPacksFeedJobSeconds));
  // Nothing was stored before this fetch, so after the failure the map must still be absent and
  // packs_known still at its reset value.
  EXPECT_FALSE(packs_cache_copy());
  EXPECT_EQ(packs_known.load(), kPacksUnknown);
  web.release_stalls();
}

TEST_F(PacksFeed, PackUpdateAnswersTheLastNoticeOrNothingKnown) {
  // The command takes a shared pointer, so it gets an app of its own instead of the fixture's
  // member.
  auto app_ptr = std::make_shared<testing::RecordingApp>();
  {
    // Holds for this block only; after it the fixture's address applies again and the fetch below
    // succeeds.
    testing::ScopedBuiltin down{{{"web_base_url", "https://127.0.0.1:1"}}};
    // Before a first notice the answer is this single key, not the six fields of a full payload.
    EXPECT_EQ(pack_update_command(app_ptr).value(), json({{"available", false}}));
    EXPECT_FALSE(fs::exists(cache_file()));
  }
  install_old_pack();
  web.on("GET", kPacksPath, Reply::json(200, {{"pack", feed_pack("3")}}));
  // No refresh was run beforehand, so the command must fetch the feed itself to know version 3.
  json answer = pack_update_command(app_ptr).value();
  EXPECT_EQ(answer["available"], true);
  EXPECT_EQ(answer["version"], "3");
  EXPECT_EQ(answer, app_ptr->payloads("pack-update").at(0));

  // Server gone: the last notice stays the answer.
  testing::ScopedBuiltin down{{{"web_base_url", "https://127.0.0.1:1"}}};
  EXPECT_EQ(pack_update_command(app_ptr).value(), answer);
}

TEST_F(PacksFeed, WatcherBacksOffAfterFailuresAndWaitsTenMinutesAfterSuccess) {
  // Records the watcher's pauses in milliseconds instead of waiting them out; together they come
  // to about 41 minutes.
  testing::FakeClock clock;
  Reply bad = Reply::json(500, {});
  Reply good = Reply::json(200, {{"pack", feed_pack("1")}});
  web.on_sequence("GET", kPacksPath, {bad, bad, bad, bad, bad, bad, good, bad, bad, good});
  // The condition holds ten times, which gives one fetch and one pause for each of the ten
  // replies.
  int rounds = 10;
  run_pack_update_watcher_while(app, [&] { return rounds-- > 0; });
  EXPECT_EQ(web.count("GET", kPacksPath), 10u);
  // Six failures pause 2, 5, 15, 30, 600 and 600 s, then the success 600 s. The success also
  // resets the count, so the next two failures start over at 2 and 5 s.
  EXPECT_EQ(clock.pauses(), (std::vector<long>{2000, 5000, 15000, 30000, 600000, 600000, 600000,
                                               2000, 5000, 600000}));
  // One notice for each of the two successes, although the second brings the same feed; the eight
  // failures send none.
  EXPECT_EQ(app.payloads("pack-update").size(), 2u);
}

TEST_F(PacksFeed, OverlappingRefreshesLeaveOneValidCacheFile) {
  // Atomic because overlapping requests may run the handler at the same time, and each needs a
  // number of its own.
  std::atomic<int> served{0};
  web.on("GET", kPacksPath, HttpsFixture::Handler([&](const testing::RecordedRequest&) {
           int n = served.fetch_add(1);
           // A different, sizeable feed each time, so every refresh writes the file.
           json packs = json::array();
           for (int i = 0; i < 200; ++i) {
             packs.push_back({{"id", "p" + std::to_string(i)}, {"version", std::to_string(n)}});
           }
           return Reply::json(200, {{"packs", packs}});
         }));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) ok += refresh_packs_feed(app, 10) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with five refreshes each: none may fail because another is under way.
  EXPECT_EQ(ok.load(), 40);

  json doc = cache_doc();
  ASSERT_EQ(doc["packs"].size(), 200u);
  const json& version = doc["packs"]["p0"]["version"];
  // Which reply ends up in the file is left open. All packs of one reply share its number, so two
  // versions in the file would mean that two replies were mixed.
  for (const auto& [id, pack] : doc["packs"].items()) EXPECT_EQ(pack["version"], version) << id;
  EXPECT_EQ(cache_temporaries(), std::vector<std::string>{});
}

TEST_F(PacksFeed, ConcurrentCacheWritesTakeTurns) {
  // Distinct feeds of different lengths written from many threads at once: each write must land
  // whole.
  std::vector<json> feeds;
  // Lengths run from 200,000 to 550,000 characters, each with its own letter, so a short write
  // over a longer one, or a mix of two, matches no feed.
  for (int n = 0; n < 8; ++n) {
    std::string id = "p" + std::to_string(n);
    std::string pad(200'000 + 50'000 * n, static_cast<char>('a' + n));
    feeds.push_back({{id, {{"id", id}, {"pad", pad}}}});
  }
  // A reader watches the published file the whole time: it must never see a half-written one.
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    // Runs until the writers have been joined, so the reader keeps checking through all their
    // writes.
    while (writing) {
      Result<std::string> text = read_file_capped(cache_file(), kPacksCacheFileMaxBytes);
      if (!text) continue;  // not there yet
      // Without exceptions, bad JSON comes back as a discarded value; a parse error thrown out of
      // this thread would end the process.
      json seen = json::parse(*text, nullptr, false);
      // The discarded check must come first, because looking up a key in a discarded value throws.
      if (seen.is_discarded() ||
          std::find(feeds.begin(), feeds.end(), seen["packs"]) == feeds.end()) {
        ++torn;
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; each
    // thread writes only its own feed, 25 times.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) save_packs_cache_file(feeds[t]);
    });
  }
  for (auto& t : threads) t.join();
  // Cleared only after the writers are done, and the reader is joined before the checks: an ASSERT
  // that returned with the thread still joinable would end the process.
  writing = false;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  json doc = json::parse(read_file(cache_file()), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  // The last writer is not fixed, so one of the eight feeds, whole, is all that can be asked for.
  EXPECT_NE(std::find(feeds.begin(), feeds.end(), doc["packs"]), feeds.end());
  EXPECT_EQ(cache_temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace veltrin
