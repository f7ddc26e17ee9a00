// The news fetch against the HTTPS fixture: tries, waits, events, redirects and error texts.
#include <gtest/gtest.h>

#include "core/builtin.h"
#include "core/shared_state.h"
#include "feeds/news.h"
#include "support/fake_clock.h"
#include "support/https_fixture.h"
#include "support/recording_app.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using namespace std::chrono_literals;
using testing::HttpsFixture;
using testing::Reply;

constexpr const char* kNewsPath = "/api/news.php";

// The list held, read as the state snapshot reads it (its head; these lists are short).
std::optional<json> held_news() { return news_cache_head(100); }

// Filled through the reference that options_for captures, so it must outlive the options built
// from it.
struct NewsRun {
  std::vector<std::string> errors_at_events;  // `news_error` as each event went out
};

// Points one refresh at the fixture. The address is copied into load_config, but run is held by
// reference.
NewsRefreshOptions options_for(const HttpsFixture& web, NewsRun& run) {
  NewsRefreshOptions o;
  o.load_config = [url = web.url(kNewsPath)] { return json{{"news_url", url}}; };
  o.emit_state = [&run](AppHandle& app) {
    // The text is read while the event is going out, so the tests also prove that the error is
    // stored before the event is emitted.
    run.errors_at_events.push_back(news_error_text());
    app.emit("launcher-state", json::object());
  };
  // The fixture's certificate comes from a test CA, so the client has to be given that CA to
  // accept it.
  o.ca_file = web.ca_file().string();
  o.total_timeout = 2s;
  return o;
}

// The news list and its error text are shared by the whole process, so they are reset on both
// sides of each test; otherwise one test's list would show up in the next.
class NewsRefresh : public ::testing::Test {
 protected:
  void SetUp() override { reset_shared_state_for_tests(); }
  void TearDown() override { reset_shared_state_for_tests(); }
  HttpsFixture web;
  NewsRun run;
  testing::RecordingApp app;
  testing::FakeClock clock;  // the waits between tries pass at once and are recorded
};

TEST_F(NewsRefresh, StopsAfterTheFirstGoodTry) {
  web.on("GET", kNewsPath, Reply::json(200, {{"items", json::array({{{"title", "v1"}}})}}));
  run_news_refresh(app, options_for(web, run));
  // The first try is also preceded by a recorded wait, of zero, so a single entry means a single
  // try.
  EXPECT_EQ(clock.pauses(), std::vector<long>{0});
  EXPECT_EQ(app.events().size(), 1u);
  EXPECT_EQ(held_news(), json::parse(R"([{"title": "v1"}])"));
  auto req = web.requests("GET", kNewsPath).at(0);
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "VeltrinLauncher/1.5");
  EXPECT_FALSE(req.header("Authorization"));
}

TEST_F(NewsRefresh, RetriesWithItsWaitsAndKeepsTheEarlierList) {
  set_news_cache(json::array({"old"}));
  // A 200 reply whose body is not a news list counts as a failed try just as a 500 does, so the
  // good reply is reached only on the third.
  web.on_sequence("GET", kNewsPath,
                  {Reply::json(500, {}), Reply::text(200, "<html>"), Reply::json(200, {1, 2})});
  run_news_refresh(app, options_for(web, run));
  // One wait comes before each try and one event follows it, so three tries leave three entries in
  // both records. The last text is empty because success clears the error.
  EXPECT_EQ(clock.pauses(), (std::vector<long>{0, 3000, 8000}));
  EXPECT_EQ(run.errors_at_events,
            (std::vector<std::string>{"Новости: HTTP 500 Internal Server Error",
                                      "Новости: сайт не отдал список", ""}));
  EXPECT_EQ(held_news(), json({1, 2}));

  // Four failures: the last text stays and the earlier list survives.
  reset_shared_state_for_tests();
  set_news_cache(json::array({"kept"}));
  // Drops the events recorded by the first run; the clock keeps its pauses, which is why the next
  // check lists those of both runs.
  run = {};
  web.on("GET", kNewsPath, Reply::json(404, {}));
  run_news_refresh(app, options_for(web, run));
  // The first three entries belong to the earlier run. The other four are this run's tries, after
  // which it gives up.
  EXPECT_EQ(clock.pauses(), (std::vector<long>{0, 3000, 8000, 0, 3000, 8000, 20000}));
  EXPECT_EQ(news_error_text(), "Новости: HTTP 404 Not Found");
  EXPECT_EQ(held_news(), json::array({"kept"}));
}

// A list holding more values than the reader takes is refused as one past the byte cap is.
TEST_F(NewsRefresh, AListOfTooManyValuesIsTooLarge) {
  // One value opens the array and kMaxJsonValues more follow, so the list is past the limit
  // whether or not the array itself is counted.
  std::string many = "[0";
  for (size_t i = 0; i < kMaxJsonValues; ++i) many += ",0";
  many += "]";
  for (const std::string& body : {many, std::string(5u << 20, ' ')}) {
    web.on("GET", kNewsPath, Reply::text(200, body, "application/json"));
    // Makes one try with the config passed in, without the waits and repeats of run_news_refresh.
    refresh_news_once(json{{"news_url", web.url(kNewsPath)}}, options_for(web, run));
    EXPECT_EQ(news_error_text(), "Новости: ответ сервера слишком большой") << body.size();
  }
}

TEST_F(NewsRefresh, FollowsRedirectsByHandUnderItsRules) {
  HttpsFixture plain(HttpsFixture::Options{.tls = false});
  auto once = [&] {
    // A marker no refresh would write, so an empty result proves that this try cleared the text
    // and did not just find it empty.
    set_news_error_text("unset");
    refresh_news_once(json{{"news_url", web.url(kNewsPath)}}, options_for(web, run));
    return news_error_text();
  };

  // Covers a Location that is only a path, resolved against the current address, and then one that
  // is a full address.
  web.on("GET", kNewsPath, Reply::redirect(302, "/r/1"));
  web.on("GET", "/r/1", Reply::redirect(301, web.url("/final")));
  web.on("GET", "/final", Reply::json(200, {{"title", "moved"}}));
  EXPECT_EQ(once(), "");
  EXPECT_EQ(held_news(), json::parse(R"([{"title": "moved"}])"));

  web.on("GET", kNewsPath, Reply::redirect(302, plain.url("/x")));
  EXPECT_EQ(once(), "Новости: разрешены только https-ссылки");
  // The plain http target is refused before any request is sent to it, not after its reply.
  EXPECT_EQ(plain.requests().size(), 0u);

  web.on("GET", kNewsPath, Reply::json(302, {{"items", json::array()}}));  // no Location
  EXPECT_EQ(once(), "Новости: HTTP 302 Found");

  // Nine redirects are followed; the tenth reply asking for one ends the try.
  for (int hops : {9, 10}) {
    // The request counts below are for one pass only, so the requests of earlier tries must go
    // first.
    web.clear_requests();
    web.on("GET", kNewsPath, Reply::redirect(302, "/hop/1"));
    for (int k = 1; k < hops; ++k) {
      web.on("GET", "/hop/" + std::to_string(k),
             Reply::redirect(302, "/hop/" + std::to_string(k + 1)));
    }
    // The news path and /hop/1 to /hop/(hops - 1) redirect, which makes exactly hops redirects
    // before this list.
    web.on("GET", "/hop/" + std::to_string(hops), Reply::json(200, json::array()));
    if (hops == 9) {
      EXPECT_EQ(once(), "");
      // Nine redirects and the final list make ten requests.
      EXPECT_EQ(web.requests().size(), 10u);
    } else {
      EXPECT_EQ(once(), "Новости: слишком много редиректов");
      // Also ten: the news path and /hop/1 to /hop/9 are asked, and the tenth redirect is not
      // followed, so /hop/10 gets no request.
      EXPECT_EQ(web.requests().size(), 10u);
    }
  }
}

TEST_F(NewsRefresh, EventsCarryTheStateSnapshot) {
  testing::TempDir home;
  // Keeps the real snapshot from depending on the home directory of whoever runs the test.
  testing::ScopedEnv env("HOME", home.path().string());
  web.on_sequence("GET", kNewsPath, {Reply::json(500, {}), Reply::json(200, {{"title", "t"}})});
  NewsRefreshOptions o = options_for(web, run);
  o.emit_state = nullptr;  // the real "launcher-state" event
  run_news_refresh(app, o);
  auto states = app.payloads("launcher-state");
  // Stops the test here on a wrong count, since the lines below index both events.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["news_error"], "Новости: HTTP 500 Internal Server Error");
  EXPECT_EQ(states[0]["news_items"], json::array());
  EXPECT_EQ(states[1]["news_error"], "");
  EXPECT_EQ(states[1]["news_items"], json::parse(R"([{"title": "t"}])"));
}

// The configured address is trimmed and used only if it is an https string outside the code
// hosting web domain; a wrong type, a blank or a missing key gives the built-in one.
TEST(NewsAddress, FallsBackToTheBuiltInAddress) {
  const std::string fallback = builtin().web_base_url + "/api/news.php";
  const std::string github = "https://" + builtin().github_web_domain + "/o/r/news.json";
  struct Case {
    json config;
    std::string want;
  } cases[] = {
      {json{{"news_url", " https://news.test/n.json "}}, "https://news.test/n.json"},
      {json{{"news_url", ""}}, fallback},
      {json{{"news_url", "   "}}, fallback},
      {json{{"news_url", "http://news.test/n.json"}}, fallback},
      {json{{"news_url", github}}, fallback},
      {json{{"news_url", 5}}, fallback},
      {json::object(), fallback},
  };
  for (const Case& c : cases) EXPECT_EQ(news_address(c.config), c.want) << c.config;
}

// The token must never reach another host: not after a redirect, not on another port, not over
// plain http, not to the web domain itself.
TEST(NewsCodeHostingToken, OnlyOnTheFirstCodeHostingHostOverHttps) {
  // The first two configured hosts are needed; at() throws if the settings hold fewer.
  const std::string api = builtin().github_hosts.at(0);
  const std::string raw = builtin().github_hosts.at(1);
  struct Case {
    std::string url;
    std::string first_host;
    bool want;
  } cases[] = {
      {"https://" + api + "/repos/o/r/contents/news.json", api, true},
      {"https://" + raw + "/o/r/main/news.json", raw, true},
      {"https://" + raw + "/o/r/main/news.json", api, false},  // redirected to another host
      {"https://" + api + ":8443/x", api, false},
      {"http://" + api + "/x", api, false},
      {"https://" + builtin().github_web_domain + "/o/r", builtin().github_web_domain, false},
      {"https://news.test/n.json", "news.test", false},
  };
  {
    // The token setting lasts for this block only, so the check after it runs with its own empty
    // token.
    testing::ScopedBuiltin token(nlohmann::json{{"github_api_token", "t0ken"}});
    for (const Case& c : cases)
      EXPECT_EQ(wants_code_hosting_token(*parse_url(c.url), c.first_host), c.want) << c.url;
  }
  testing::ScopedBuiltin no_token(nlohmann::json{{"github_api_token", ""}});
  // The same address qualified above, so only the empty token can turn the answer to false.
  EXPECT_FALSE(wants_code_hosting_token(*parse_url(cases[0].url), api));
}

}  // namespace
}  // namespace veltrin
