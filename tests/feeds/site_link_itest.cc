// The web-service reachability probe against the HTTPS fixture.
#include <gtest/gtest.h>

#include "feeds/site_link.h"
#include "support/https_fixture.h"

namespace veltrin {
namespace {

using namespace std::chrono_literals;
using testing::HttpsFixture;
using testing::Reply;

TEST(ProbeSiteLink, OnlineOnlyForA2xxBodyWithTheMarker) {
  HttpsFixture web;
  HttpsFixture plain(HttpsFixture::Options{.tls = false});
  plain.on("GET", "/api/news.php", Reply::json(200, {{"items", json::array()}}));
  Reply late = Reply::json(200, {{"items", json::array()}});
  late.delay = 1500ms;
  struct Case {
    const char* what;
    Reply reply;
    bool online;
  } cases[] = {
      {"news document", Reply::json(200, {{"items", json::array()}}), true},
      {"title only", Reply::json(200, {{"title", "x"}}), false},
      {"html with the marker", Reply::text(200, "<p>\"items\"</p>", "text/html"), true},
      {"503", Reply::json(503, {{"items", json::array()}}), false},
      {"too late", late, false},
      {"redirect to http", Reply::redirect(302, plain.url("/api/news.php")), true},
  };
  SiteLinkOptions o{1000ms, 1000ms, web.ca_file().string()};
  json config = {{"site_url", web.base_url() + "/"}, {"news_url", "https://elsewhere.test/"}};
  for (const Case& c : cases) {
    web.on("GET", "/api/news.php", c.reply);
    EXPECT_EQ(probe_site_link(config, o), (json{{"ok", true}, {"online", c.online}})) << c.what;
  }
  EXPECT_EQ(web.requests("GET", "/api/news.php").at(0).header("User-Agent"), "VeltrinLauncher/1.5");
}

}  // namespace
}  // namespace veltrin
