/*
 * Sends real requests from the built HTTP clients to a local HTTPS server, covering redirects, the
 * user agent and time-outs. The fixture's certificate file replaces the built-in one before each
 * test body runs, so clients must be built inside the tests.
 */
#include <gtest/gtest.h>

#include "core/builtin.h"
#include "net/web_service.h"
#include "support/fake_clock.h"
#include "support/https_fixture.h"
#include "support/scoped_builtin.h"

namespace veltrin {
namespace {

using namespace std::chrono_literals;
using testing::HttpsFixture;
using testing::Reply;

// The account clients trust the build's CA file; point it at the fixture's for this test.
class WebServiceClients : public ::testing::Test {
 protected:
  HttpsFixture web_;
  // Declared after web_ because its initializer asks web_ for the certificate file, and members
  // are initialized in declaration order.
  testing::ScopedBuiltin ca_{{{"ca_file", web_.ca_file().string()}}};
};

TEST_F(WebServiceClients, PlainClientHandsBackRedirectsStrictOneFollowsHttpsOnly) {
  // A second server without TLS, used as the forbidden redirect target.
  HttpsFixture plain(HttpsFixture::Options{.tls = false});
  web_.on("POST", "/r", Reply::redirect(302, "/final"));
  // Registered for GET only: a client following the 302 is expected to turn its POST into a GET.
  web_.on("GET", "/final", Reply::json(200, {{"ok", true}}));
  web_.on("POST", "/to-http", Reply::redirect(302, plain.url("/final")));

  auto plain_client = build_plain_http_client(10);
  ASSERT_TRUE(plain_client.ok());
  auto r = plain_client.value()->send(HttpRequest::post_json(web_.url("/r"), {}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);

  auto strict = build_http_client_strict(20);
  ASSERT_TRUE(strict.ok());
  auto followed = strict.value()->send(HttpRequest::post_json(web_.url("/r"), {}));
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  auto refused = strict.value()->send(HttpRequest::post_json(web_.url("/to-http"), {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().cause, "редирект не на https");
  // Searching backwards from position 0 makes this a prefix check.
  EXPECT_EQ(http_error_text(refused.error()).rfind("Сайт недоступен: ", 0), 0u);
  // The refusal has to come before any request reaches the unencrypted server.
  EXPECT_EQ(plain.requests().size(), 0u);
  for (const auto& req : web_.requests())
    EXPECT_EQ(req.header("User-Agent"), "VeltrinLauncher/1.5");
}

TEST_F(WebServiceClients, TimeOutGivesTheRetrySentence) {
  testing::FastTimeouts fast(50ms);  // a "second" of 50 ms: 10 s pass in 0.5 s
  web_.on("POST", "/stall", Reply::stalled());
  auto client = build_plain_http_client(10);
  ASSERT_TRUE(client.ok());
  auto r = client.value()->send(HttpRequest::post_json(web_.url("/stall"), {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(http_error_text(r.error()), "Сайт не ответил вовремя, попробуйте ещё раз");
  // Released only once the send has failed, so the stall cannot end before the time-out.
  web_.release_stalls();
  EXPECT_EQ(site_error_message("bad json"), "Ответ сайта: bad json");
}

}  // namespace
}  // namespace veltrin
