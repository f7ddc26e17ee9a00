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
  struct Case {
    const char* what;
    Reply reply;
    bool online;
  } cases[] = {
      {"news document", Reply::json(200, {{"items", json::array()}}), true},
      {"title only", Reply::json(200, {{"title", "x"}}), false},
      {"html with the marker", Reply::text(200, "<p>\"items\"</p>", "text/html"), true},
      {"503", Reply::json(503, {{"items", json::array()}}), false},
      {"no reply in time", Reply::stalled(), false},
      {"redirect to http", Reply::redirect(302, plain.url("/api/news.php")), true},
  };
  // Each probe sets up a new TLS connection within the total time-out; on a loaded machine that
  // alone can take most of a second, so the bound stays far from it and the late case never
  // answers at all.
  SiteLinkOptions o{3000ms, 3000ms, web.ca_file().string()};
  json config = {{"site_url", web.base_url() + "/"}, {"news_url", "https://elsewhere.test/"}};
  for (const Case& c : cases) {
    web.on("GET", "/api/news.php", c.reply);
    EXPECT_EQ(probe_site_link(config, o), (json{{"ok", true}, {"online", c.online}})) << c.what;
  }
  EXPECT_EQ(web.requests("GET", "/api/news.php").at(0).header("User-Agent"), "VeltrinLauncher/1.5");
  web.release_stalls();
}

}  // namespace
}  // namespace veltrin
