// HttpsFixture: an in-process HTTPS (or plain HTTP) server on a free loopback port for tests and
// for the standalone demo web service. Replies are scripted per method and path; every request is
// recorded (method, path, query, headers, body) for tests to assert on.
//
// Certificates: `process_test_certificates()` makes, with the `openssl` tool, a throw-away CA and
// a server certificate for IP 127.0.0.1 and DNS localhost (shared by the test processes of one
// user for a day, so each test process does not pay for key generation). Clients
// trust the CA through `ca_file()` (HttpClientOptions::ca_file, or the built-in `ca_file`).
//
// Threads: the server answers each connection at once, on a worker thread of its own; every method
// may be called from any thread while it runs. Routes may be changed at any time; a request uses
// the route present when it arrives. The destructor releases stalled replies and waits for the
// workers.
//
// Example:
//   HttpsFixture web;
//   web.on("POST", "/api/login.php", Reply::json(200, {{"ok", true}}));
//   ... client.send(HttpRequest::post_json(web.url("/api/login.php"), body)) ...
//   EXPECT_EQ(web.requests("POST", "/api/login.php").at(0).json_body()["nick"], "Steve");
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrin::testing {

struct CertFiles {
  std::filesystem::path ca_cert;  // PEM; trust this
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// Creates a CA and a server certificate signed by it in `dir` (valid for `days`). Throws
// std::runtime_error when openssl fails.
CertFiles make_test_certificates(const std::filesystem::path& dir, int days = 2);
// The shared set below the temporary folder, made when missing or older than a day.
const CertFiles& process_test_certificates();

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after "?", empty when none
  HeaderList headers;
  std::string body;  // as sent, multipart bodies included

  // The first value of a header (name compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json json_body() const;

  struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
  };
  // The parts of a multipart/form-data body, in order; empty when the body is not one.
  std::vector<Part> multipart() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;  // more headers (Location, Content-Range, ...)
  // Wait this long before the reply head.
  std::chrono::milliseconds delay{0};
  // Never answer: hold the request until `release_stalls()` or the fixture ends.
  bool stall = false;
  // Send the head and this many bytes of the body, then hold the rest as above.
  std::optional<size_t> stall_after;
  // Send the body in pieces of `piece` bytes with this pause before each piece.
  std::chrono::milliseconds piece_pause{0};
  size_t piece = 1;
  // Announce this Content-Length instead of the body's own (the connection is closed after the
  // body, so a longer announcement looks like a body that broke off; with a `piece_pause`, the
  // break comes after one more pause).
  std::optional<size_t> announced_length;
  // Send `body` again and again in chunked encoding (each time after `piece_pause`) until the
  // client goes away or the fixture ends: a reply that never ends.
  bool endless = false;
  // With `endless`: neither a length nor chunks, a body that would end only with the connection.
  bool close_delimited = false;

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply redirect(int status, std::string location);
  static Reply stalled();
};

class HttpsFixture {
 public:
  struct Options {
    bool tls = true;
    int port = 0;                      // 0: a free port
    const CertFiles* certs = nullptr;  // null: process_test_certificates()
  };
  using Handler = std::function<Reply(const RecordedRequest&)>;

  HttpsFixture();
  explicit HttpsFixture(Options options);
  ~HttpsFixture();
  HttpsFixture(const HttpsFixture&) = delete;
  HttpsFixture& operator=(const HttpsFixture&) = delete;

  int port() const;
  // "https://127.0.0.1:PORT" (or "http://..."), without a trailing "/".
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  std::filesystem::path ca_file() const;

  // The same reply to every request of this method and path (the query is ignored).
  void on(const std::string& method, const std::string& path, Reply reply);
  // Replies in order; the last one repeats.
  void on_sequence(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // A reply computed per request.
  void on(const std::string& method, const std::string& path, Handler handler);
  // GET of a file with single-range support: "Range: bytes=a-b" (or "a-", "-n") gives 206 with
  // Content-Range; an unsatisfiable range gives 416.
  void serve_file(const std::string& path, std::string content,
                  std::string content_type = "application/octet-stream");
  // Unrouted requests get 404 with {"error": "not found"}.

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  size_t count(std::string_view method, std::string_view path) const;
  // Blocks until `n` requests of this method and path arrived or `timeout` passed.
  bool wait_for(std::string_view method, std::string_view path, size_t n,
                std::chrono::milliseconds timeout) const;
  // The application protocols (ALPN) offered in each TLS handshake, in order, the names joined by
  // "," ("h2,http/1.1"); a handshake that offered none adds nothing. The server answers HTTP/1.1.
  std::vector<std::string> offered_protocols() const;
  void clear_requests();
  // Lets every held (stalled) reply end; later stalls hold again.
  void release_stalls();
  // A slow line: from now on every reply body (but the endless ones and those with a pause of
  // their own) goes out at about this many bytes a second per connection, in pieces every 50 ms.
  // 0: as fast as the connection goes.
  void set_rate(uint64_t bytes_per_second);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veltrin::testing
