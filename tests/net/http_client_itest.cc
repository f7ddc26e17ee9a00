#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/http_client.h"
#include "net/web_service.h"
#include "security/input_checks.h"
#include "support/https_fixture.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using namespace std::chrono_literals;
using testing::HttpsFixture;
using testing::Reply;

HttpClient::Ptr make_client(const HttpsFixture& web, HttpClientOptions o = {}) {
  o.ca_file = web.ca_file().string();
  if (o.connect_timeout == HttpClientOptions{}.connect_timeout) o.connect_timeout = 10s;
  auto c = HttpClient::build(std::move(o));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().debug);
  return c.value();
}

TEST(HttpClient, SendsUserAgentDefaultHeadersAndJsonBody) {
  HttpsFixture web;
  web.on("POST", "/api/x", Reply::json(201, {{"ok", true}}));
  HttpClientOptions o;
  o.default_headers = {{"Accept", "application/json"}};
  auto client = make_client(web, o);

  auto reply = client->send(HttpRequest::post_json(web.url("/api/x?a=1"), {{"nick", "Steve"}}));
  ASSERT_TRUE(reply.ok()) << reply.error().debug;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  EXPECT_EQ(reply->content_length, 11u);
  EXPECT_FALSE(reply->body_error);

  auto rec = web.requests("POST", "/api/x");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].query, "a=1");
  EXPECT_EQ(rec[0].header("User-Agent"), "VeltrinLauncher/1.5");
  EXPECT_EQ(rec[0].header("Accept"), "application/json");
  EXPECT_EQ(rec[0].header("Content-Type"), "application/json");
  EXPECT_EQ(rec[0].body, R"({"nick":"Steve"})");
}

TEST(HttpClient, MultipartBodyKeepsPartOrderAndEscapesNames) {
  HttpsFixture web;
  web.on("POST", "/up", Reply::json(200, {{"ok", true}}));
  auto client = make_client(web);
  std::string bytes("\x89PNG\r\n--\0x", 10);
  auto reply = client->send(HttpRequest::post_multipart(
      web.url("/up"), {{"b", "2", std::nullopt, ""},
                       {"a", "", std::nullopt, ""},
                       {"file", bytes, "my \"skin\".png", "image/png"}}));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 200) << reply->body;
  auto parts = web.requests("POST", "/up").at(0).multipart();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "b");
  EXPECT_EQ(parts[0].data, "2");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[1].name, "a");
  EXPECT_EQ(parts[1].data, "");
  EXPECT_EQ(parts[2].filename, "my %22skin%22.png");
  EXPECT_EQ(parts[2].content_type, "image/png");
  EXPECT_EQ(parts[2].data, bytes);
}

TEST(HttpClient, OffersHttp2UnlessToldNotTo) {
  HttpsFixture web;
  web.on("GET", "/x", Reply::text(200, "x"));
  for (const bool http2 : {true, false}) {
    HttpClientOptions o;
    o.http2 = http2;
    auto reply = make_client(web, o)->send(HttpRequest::get(web.url("/x")));
    ASSERT_TRUE(reply.ok()) << reply.error().debug;
    EXPECT_EQ(reply->body, "x");
    EXPECT_EQ(web.offered_protocols().back(), http2 ? "h2,http/1.1" : "http/1.1");
  }
}

TEST(HttpClient, RangedGetAndStreamedBody) {
  HttpsFixture web;
  std::string content(100000, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  web.serve_file("/f.bin", content);
  auto client = make_client(web);

  auto part = client->send(HttpRequest::get(web.url("/f.bin")).range(10, 19));
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, content.substr(10, 10));
  EXPECT_EQ(part->header("content-range"), "bytes 10-19/100000");
  EXPECT_EQ(web.requests("GET", "/f.bin").at(0).header("Range"), "bytes=10-19");

  std::string streamed;
  int heads = 0;
  auto r = client->stream(
      HttpRequest::get(web.url("/f.bin")),
      [&](const HttpReplyHead& h) {
        ++heads;
        EXPECT_EQ(h.content_length, content.size());
        return true;
      },
      [&](std::string_view chunk) {
        streamed.append(chunk);
        return true;
      });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(streamed, content);
  EXPECT_EQ(r->body_bytes, content.size());

  // Released at the head: nothing of the body is read; a sink that stops ends the read.
  auto released = client->stream(
      HttpRequest::get(web.url("/f.bin")), [](const HttpReplyHead&) { return false; },
      [](std::string_view) {
        ADD_FAILURE() << "body of a released reply";
        return true;
      });
  ASSERT_TRUE(released.ok());
  EXPECT_TRUE(released->released);
  auto stopped = client->stream(HttpRequest::get(web.url("/f.bin")), nullptr,
                                [](std::string_view) { return false; });
  ASSERT_TRUE(stopped.ok());
  ASSERT_TRUE(stopped->body_error);
  EXPECT_EQ(stopped->body_error->kind, HttpErrorKind::aborted);

  // The pool still works after replies that were cut short.
  auto again = client->send(HttpRequest::get(web.url("/f.bin")).range(0, 0));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->body, "a");
}

TEST(HttpClient, TimeOuts) {
  // Plain HTTP: a time-out that has to cover a TLS handshake (a sanitizer build, a loaded machine:
  // over half a second) could pass before a head that the test needs in time. The time-outs are
  // the client's own and the same over TLS.
  HttpsFixture web(HttpsFixture::Options{.tls = false});
  web.on("GET", "/stall", Reply::stalled());
  Reply head_then_stall = Reply::text(200, std::string(1000, 'z'));
  head_then_stall.stall_after = 10;
  web.on("GET", "/body-stall", head_then_stall);
  Reply trickle = Reply::text(200, std::string(40, 't'));
  trickle.piece_pause = 100ms;
  web.on("GET", "/trickle", trickle);

  // The total time-out has to cover connecting and the head on a loaded machine under
  // ThreadSanitizer (1.5 s did not, once in a while).
  HttpClientOptions total;
  total.total_timeout = 3000ms;
  auto client = make_client(web, total);
  auto t0 = std::chrono::steady_clock::now();
  auto r = client->send(HttpRequest::get(web.url("/stall")));
  auto took = std::chrono::steady_clock::now() - t0;
  // The stall never ends, and the client has no other time-out: the total one ended the
  // request, and no earlier than set.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_EQ(r.error().failure, HttpFailure::timeout);
  EXPECT_GE(took, 3000ms);

  // The head arrived: the body gets the time-out again, reported as a body error.
  auto b = client->send(HttpRequest::get(web.url("/body-stall")));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->status, 200);
  ASSERT_TRUE(b->body_error);
  EXPECT_TRUE(b->body_error->is_timeout());
  EXPECT_EQ(b->body_error->failure, HttpFailure::timeout);
  EXPECT_EQ(b->body, std::string(10, 'z'));

  // A read time-out bounds each gap, not a body that keeps coming (40 x 100 ms > 3000 ms): a
  // loaded machine makes the body longer still, and each gap stays far below the time-out.
  HttpClientOptions read;
  read.read_timeout = 3000ms;
  auto reader = make_client(web, read);
  auto slow = reader->send(HttpRequest::get(web.url("/trickle")));
  ASSERT_TRUE(slow.ok());
  EXPECT_FALSE(slow->body_error) << slow->body_error->debug;
  EXPECT_EQ(slow->body, std::string(40, 't'));
  auto stalled_body = reader->send(HttpRequest::get(web.url("/body-stall")));
  ASSERT_TRUE(stalled_body.ok());
  ASSERT_TRUE(stalled_body->body_error);
  EXPECT_TRUE(stalled_body->body_error->is_timeout());
  web.release_stalls();
}

// The low-speed limit counts from the reply head: a body under the limit for a whole period
// fails as a time-out; one above it, however long it takes, is read to its end.
TEST(HttpClient, LowSpeedLimit) {
  HttpsFixture web(HttpsFixture::Options{.tls = false});
  // 20 bytes a second for 5 minutes: only the limit can end it.
  Reply drip = Reply::text(200, std::string(6000, 'd'));
  drip.piece_pause = 50ms;
  // 40,000 bytes a second for 3 s: far above the limit, even when a loaded machine delays a piece.
  Reply steady = Reply::text(200, std::string(120000, 's'));
  steady.piece = 2000;
  steady.piece_pause = 50ms;
  web.on("GET", "/drip", drip);
  web.on("GET", "/steady", steady);
  HttpClientOptions o;
  o.low_speed_limit = 1024;
  o.low_speed_time = 500ms;
  auto client = make_client(web, o);

  auto slow = client->send(HttpRequest::get(web.url("/drip")));
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(slow->body_error);
  EXPECT_TRUE(slow->body_error->is_timeout());
  EXPECT_EQ(slow->body_error->failure, HttpFailure::too_slow);
  EXPECT_EQ(slow->body_error->text, "загрузка шла слишком медленно");
  EXPECT_LT(slow->body.size(), 6000u);
  std::string streamed;
  auto cut = client->stream(HttpRequest::get(web.url("/drip")), nullptr, [&](std::string_view c) {
    streamed += c;
    return true;
  });
  ASSERT_TRUE(cut.ok());
  ASSERT_TRUE(cut->body_error);
  EXPECT_TRUE(cut->body_error->is_timeout());

  auto fine = client->send(HttpRequest::get(web.url("/steady")));
  ASSERT_TRUE(fine.ok());
  EXPECT_FALSE(fine->body_error) << fine->body_error->debug;
  EXPECT_EQ(fine->body.size(), 120000u);
}

TEST(HttpClient, BodiesReadIntoMemoryAreBounded) {
  HttpsFixture web;
  const std::string mib(1u << 20, 'm');
  web.on("GET", "/fits", Reply::text(200, std::string(kMaxBodyBytes, 'f')));
  web.on("GET", "/announced", Reply::text(200, std::string(kMaxBodyBytes + 1, 'a')));
  Reply endless = Reply::text(200, mib);
  endless.endless = true;  // chunked, no length announced, never ends
  web.on("GET", "/endless", endless);
  auto client = make_client(web);

  auto fits = client->send(HttpRequest::get(web.url("/fits")));
  ASSERT_TRUE(fits.ok());
  EXPECT_FALSE(fits->body_error);
  EXPECT_EQ(fits->body.size(), kMaxBodyBytes);

  for (const char* path : {"/announced", "/endless"}) {
    auto r = client->send(HttpRequest::get(web.url(path)));
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body_error) << path;
    EXPECT_EQ(r->body_error->kind, HttpErrorKind::body);
    EXPECT_EQ(r->body_error->failure, HttpFailure::too_large);
    EXPECT_EQ(r->body_error->debug, "reply body larger than 4194304 bytes");
    EXPECT_LE(r->body.size(), kMaxBodyBytes);
  }

  // A request may set its own bound; streams are not bounded by the client's.
  HttpRequest small = HttpRequest::get(web.url("/fits"));
  small.max_body_bytes = 1000;
  auto cut = client->send(small);
  ASSERT_TRUE(cut.ok());
  ASSERT_TRUE(cut->body_error);
  EXPECT_LE(cut->body.size(), 1000u);
  uint64_t streamed = 0;
  auto stream = client->stream(
      HttpRequest::get(web.url("/endless")), [](const HttpReplyHead&) { return true; },
      [&](std::string_view chunk) {
        streamed += chunk.size();
        return streamed < 2 * kMaxBodyBytes;
      });
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream->body_error);
  EXPECT_EQ(stream->body_error->kind, HttpErrorKind::aborted);
  EXPECT_GE(streamed, 2 * kMaxBodyBytes);
}

TEST(HttpClient, RedirectPolicies) {
  HttpsFixture web;
  HttpsFixture plain(HttpsFixture::Options{.tls = false});
  plain.on("GET", "/final", Reply::json(200, {{"where", "http"}}));
  web.on("GET", "/final", Reply::json(200, {{"where", "https"}}));
  web.on("POST", "/final", Reply::json(200, {{"where", "post"}}));
  web.on("POST", "/to-http", Reply::redirect(302, plain.url("/final")));
  web.on("GET", "/to-http", Reply::redirect(302, plain.url("/final")));
  // /hop/N redirects to /hop/N-1 ... /hop/0 redirects to /final.
  for (int i = 0; i <= 12; ++i) {
    web.on("GET", "/hop/" + std::to_string(i),
           Reply::redirect(302, i == 0 ? "/final" : "/hop/" + std::to_string(i - 1)));
  }
  web.on("POST", "/keep", Reply::redirect(307, "/final"));
  web.on("POST", "/see", Reply::redirect(303, "/final"));

  struct Case {
    RedirectPolicy policy;
    std::string path;
    std::string want;  // "https"/"http"/"post": followed to that target; else the stop cause
  };
  const Case cases[] = {
      {RedirectPolicy::https_only(5), "/hop/0", "https"},
      {RedirectPolicy::https_only(5), "/hop/3", "https"},  // 4 redirects
      {RedirectPolicy::https_only(5), "/hop/4", "слишком много редиректов"},
      {RedirectPolicy::https_only(10), "/hop/8", "https"},  // 9 redirects
      {RedirectPolicy::https_only(10), "/hop/9", "слишком много редиректов"},
      {RedirectPolicy::https_only(5), "/to-http", "редирект не на https"},
      {RedirectPolicy::any(10), "/to-http", "http"},
      {RedirectPolicy::any(10), "/hop/9", "https"},  // 10 redirects
      {RedirectPolicy::any(10), "/hop/10", "слишком много редиректов"},
  };
  for (const auto& c : cases) {
    HttpClientOptions o;
    o.redirects = c.policy;
    auto client = make_client(web, o);
    auto r = client->send(HttpRequest::get(web.url(c.path)));
    if (c.want == "https" || c.want == "http") {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().debug;
      EXPECT_EQ(r->status, 200) << c.path;
      EXPECT_EQ(nlohmann::json::parse(r->body)["where"], c.want) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().kind, HttpErrorKind::redirect) << c.path;
      EXPECT_EQ(r.error().cause, c.want) << c.path;
      EXPECT_EQ(r.error().text.find("127.0.0.1"), std::string::npos);
    }
  }
  EXPECT_EQ(plain.count("GET", "/final"), 1u);  // only the policy that allows http got there

  HttpClientOptions strict;
  strict.redirects = RedirectPolicy::https_only(5);
  auto client = make_client(web, strict);
  auto refused = client->send(HttpRequest::post_json(web.url("/to-http"), {{"a", 1}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().cause, "редирект не на https");

  // 307 keeps method and body; 303 turns into a GET without one.
  web.clear_requests();
  auto kept = client->send(HttpRequest::post_json(web.url("/keep"), {{"a", 1}}));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->body, R"({"where":"post"})");
  EXPECT_EQ(web.requests("POST", "/final").at(0).body, R"({"a":1})");
  auto seen = client->send(HttpRequest::post_json(web.url("/see"), {{"a", 1}}));
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->body, R"({"where":"https"})");

  // No policy: the 3xx reply is the reply.
  web.clear_requests();
  auto none = make_client(web);
  auto r = none->send(HttpRequest::get(web.url("/hop/0")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/final");
  EXPECT_EQ(web.count("GET", "/final"), 0u);
}

TEST(HttpClient, ConnectionFailuresNeverShowTheAddress) {
  int closed_port;
  {
    HttpsFixture gone;
    closed_port = gone.port();
  }
  HttpsFixture web;
  auto client = make_client(web);
  const std::string url = "https://127.0.0.1:" + std::to_string(closed_port) + "/secret?t=abc";
  auto r = client->send(HttpRequest::get(url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::connect);
  EXPECT_EQ(r.error().failure, HttpFailure::connect);
  EXPECT_EQ(r.error().text.find("127.0.0.1"), std::string::npos) << r.error().text;
  EXPECT_EQ(r.error().text.find("secret"), std::string::npos);
  EXPECT_EQ(r.error().debug.find("secret"), std::string::npos) << r.error().debug;
  EXPECT_EQ(http_error_text(r.error()), "Сайт недоступен: не удалось подключиться к серверу");
  // The player's sentence names the host only; the log's line has the address and curl's words.
  const Error shown = request_failure(url, r.error());
  EXPECT_EQ(shown.message,
            "Не удалось подключиться к серверу 127.0.0.1:" + std::to_string(closed_port) +
                ". Проверь подключение к интернету и попробуй ещё раз.");
  EXPECT_EQ(shown.detail.rfind(url + ": curl error 7 (Couldn't connect to server)", 0), 0u)
      << shown.detail;

  auto bad = client->send(HttpRequest::get("notaurl"));
  ASSERT_FALSE(bad.ok());
}

TEST(HttpClient, CertificatesAreVerified) {
  testing::TempDir dir;
  auto other = testing::make_test_certificates(dir.path() / "other");
  HttpsFixture web;
  web.on("GET", "/", Reply::json(200, {}));

  HttpClientOptions o;
  o.ca_file = other.ca_cert.string();  // trusts another CA only
  auto client = HttpClient::build(o);
  ASSERT_TRUE(client.ok());
  auto r = client.value()->send(HttpRequest::get(web.url("/")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::connect);
  EXPECT_EQ(r.error().failure, HttpFailure::certificate) << r.error().debug;
  EXPECT_EQ(web.count("GET", "/"), 0u);

  o.ca_file = (dir.path() / "missing.pem").string();
  auto unbuilt = HttpClient::build(o);
  ASSERT_FALSE(unbuilt.ok());
  EXPECT_EQ(unbuilt.error().kind, HttpErrorKind::build);
}

// A plain HTTP/1.1 peer: on its first connection it answers "one" and keeps the connection
// open, then drops it as `Drop` says; every later connection gets "two" and is closed.
class DroppingPeer {
 public:
  enum class Drop {
    reset_at_next_request,  // reads the next request, then resets the connection
    close_at_next_request,  // reads the next request, then closes without a reply
    close_when_idle,        // closes right after the first reply
  };

  explicit DroppingPeer(Drop drop) : drop_(drop) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("peer could not listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingPeer() {
    shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    thread_.join();
    close(fd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request lines each connection received, by connection.
  std::vector<std::vector<std::string>> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  static std::string read_request_line(int c) {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return {};
      data.append(buf, static_cast<size_t>(n));
    }
    return data.substr(0, data.find("\r\n"));
  }
  static void send_all(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void record(size_t conn, std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.resize(std::max(requests_.size(), conn + 1));
    if (!line.empty()) requests_[conn].push_back(std::move(line));
  }

  void serve() {
    for (size_t conn = 0;; ++conn) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      record(conn, read_request_line(c));
      if (conn > 0) {
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntwo");
      } else {
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
        if (drop_ != Drop::close_when_idle) record(conn, read_request_line(c));
        if (drop_ == Drop::reset_at_next_request) {
          linger l{1, 0};
          setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
      }
      close(c);
    }
  }

  const Drop drop_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> requests_;  // GUARDED_BY(mu_)
};

// A server may drop a kept-alive connection at any time, also just as the client sends the next
// request on it. That request must go out again on a new connection, not fail.
TEST(HttpClient, PooledConnectionTheServerDroppedIsReplaced) {
  using Drop = DroppingPeer::Drop;
  const std::pair<Drop, const char*> drops[] = {
      {Drop::reset_at_next_request, "reset at the next request"},
      {Drop::close_at_next_request, "closed at the next request"},
      {Drop::close_when_idle, "closed while idle"},
  };
  for (const auto& [drop, what] : drops) {
    SCOPED_TRACE(what);
    DroppingPeer peer(drop);
    HttpClientOptions o;
    o.ca_file = testing::process_test_certificates().ca_cert.string();
    auto built = HttpClient::build(o);
    ASSERT_TRUE(built.ok());
    const HttpClient::Ptr& client = built.value();

    auto first = client->send(HttpRequest::get(peer.url("/1")));
    ASSERT_TRUE(first.ok()) << first.error().debug;
    EXPECT_EQ(first->body, "one");
    auto second = client->send(HttpRequest::get(peer.url("/2")));
    ASSERT_TRUE(second.ok()) << second.error().debug;
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, "two");

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], std::vector<std::string>{"GET /2 HTTP/1.1"});
    if (drop != Drop::close_when_idle) {
      // The pooled connection was really reused before it was dropped.
      EXPECT_EQ(seen[0], (std::vector<std::string>{"GET /1 HTTP/1.1", "GET /2 HTTP/1.1"}));
    }
  }
}

// Crafted spellings of an address: each is refused by the https rule before any request, or
// fetched over https from exactly the host and port our parser saw. A plain-HTTP proxy on
// loopback (taken from the environment, as libcurl does) shows what curl would contact: a
// "CONNECT host:port" for https, an absolute "GET http://..." for http; nothing leaves loopback.
TEST(HttpClient, TheAddressCheckedIsTheAddressFetched) {
  DroppingPeer proxy(DroppingPeer::Drop::close_when_idle);
  const std::string proxy_url = proxy.url("");
  struct ProxyEnv {
    explicit ProxyEnv(const std::string& url) {
      for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY"})
        setenv(name, url.c_str(), 1);
      unsetenv("no_proxy");
      unsetenv("NO_PROXY");
    }
    ~ProxyEnv() {
      for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY"})
        unsetenv(name);
    }
  } env(proxy_url);
  HttpClientOptions o;
  o.ca_file = testing::process_test_certificates().ca_cert.string();
  o.redirects = RedirectPolicy::https_only(5);
  auto built = HttpClient::build(o);
  ASSERT_TRUE(built.ok());
  const HttpClient& client = *built.value();

  struct Case {
    std::string address;
    std::string contacted;  // "host:port" curl must tunnel to; empty: the https rule refuses it
  };
  const Case cases[] = {
      {"https:8080/packs/p.zip", "0.0.31.144:443"},  // no "//": 8080 is the host
      {"https:/evil.example/x", "evil.example:443"},
      {"https:\\\\evil.example\\x", "evil.example:443"},
      {"https://good.example\\@evil.example/x", "good.example:443"},
      {"https://a\\b:c@evil.example/x", "a:443"},
      {"https://go\tod.exa\nmple:84\r43/p\tz", "good.example:8443"},
      {"https://%65vil.%65xample/x", "evil.example:443"},
      {"https://0x7f.1:444/x", "127.0.0.1:444"},
      {"https://good.example./x", "good.example.:443"},
      {"https://[::1]:8443/x", "[::1]:8443"},
      {"https://[fe80::1%25eth0]/x", ""},  // a zone is no valid host
      {"https://user:pw@evil.example/x", ""},
      {"https://good.example:443@evil.example/x", ""},
      {"https://evil%2Eexample%2F@good.example/x", ""},
      {"https://good%2Fexample/x", ""},
      {"http://good.example/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const size_t seen_before = proxy.requests().size();
    const std::optional<Url> checked = require_https_url(c.address);
    if (c.contacted.empty()) {
      EXPECT_FALSE(checked);
      continue;
    }
    ASSERT_TRUE(checked);
    std::string ours = *checked->host;
    ours += ":" + std::to_string(checked->port.value_or(443));
    EXPECT_EQ(ours, c.contacted);
    (void)client.send(HttpRequest::get(c.address));  // fails: the proxy is no tunnel
    const auto seen = proxy.requests();
    EXPECT_EQ(seen.size(), seen_before + 1);
    if (seen.size() != seen_before + 1) continue;
    EXPECT_EQ(seen.back().at(0), "CONNECT " + c.contacted + " HTTP/1.1");
  }
}

// A failure after a redirect names the host that was contacted, not the first one.
TEST(HttpClient, AFailureNamesTheHostContacted) {
  int closed_port;
  {
    HttpsFixture gone;
    closed_port = gone.port();
  }
  HttpsFixture web;
  const std::string gone_url = "https://127.0.0.1:" + std::to_string(closed_port) + "/x";
  web.on("GET", "/moved", Reply::redirect(302, gone_url));
  HttpClientOptions o;
  o.redirects = RedirectPolicy::https_only(5);
  auto client = make_client(web, o);
  const std::string address = web.url("/moved");
  auto r = client->send(HttpRequest::get(address));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().failure, HttpFailure::connect);
  EXPECT_EQ(
      request_failure(address, r.error()).message,
      http_failure_sentence(HttpFailure::connect, "127.0.0.1:" + std::to_string(closed_port)));
  EXPECT_EQ(web.count("GET", "/moved"), 1u);
}

TEST(HttpClient, OneClientServesManyThreads) {
  HttpsFixture web;
  web.serve_file("/a", std::string(5000, 'a'));
  HttpClientOptions o;
  o.max_idle_connections = 16;
  auto client = make_client(web, o);
  const int kThreads = 16;
  std::atomic<int> good{0};
  std::mutex mu;
  std::string first_error;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        auto r = client->send(HttpRequest::get(web.url("/a")).range(i, i + 99));
        if (r.ok() && r->status == 206 && r->body == std::string(100, 'a')) {
          ++good;
        } else {
          std::lock_guard<std::mutex> lock(mu);
          if (first_error.empty()) {
            first_error = r.ok() ? std::to_string(r->status) + " " + r->body : r.error().debug;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * 8) << first_error;
}

TEST(HttpStatusText, CodeAndReasonPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(302), "302 Found");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace veltrin
