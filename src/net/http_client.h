// The launcher's one HTTP layer: blocking requests over libcurl with TLS, time-outs, a redirect
// policy, default headers and a pool of reusable connections.
//
// Addresses: every request and every redirect target is read by our URL parser
// (security/url.h), and curl is handed that reading's serialisation, restricted to its scheme:
// the host, port and scheme contacted are those a caller's checks of the same text saw (the https
// rule, security/input_checks.h), however the text is spelt. Text that is no http(s) URL with a
// host fails with kind `invalid_url` before any request.
//
// Threads: an `HttpClient` is immutable once built and may be used by any number of threads at
// once (a download with 128 workers shares one). Every call blocks the calling thread until the
// reply is read, released or failed. Callbacks given to a call run on the calling thread, inside
// that call. Ownership: `HttpClient::build` returns a shared pointer; every request holds nothing
// of the client after it returns, so the last owner may drop the client at any time no request of
// it is running.
//
// Errors: a failed request yields an `HttpError` classed by `failure` (net/http_failure.h makes
// the player's sentence of it) whose `text` is a short Russian phrase that never contains the
// request address; `debug` holds curl's code and words for "launcher.log". TLS certificates are
// always verified; a build's `ca_file` (see builtin-settings) is trusted in addition to the
// system store. The trusted set is loaded once, when the client is built, and every new TLS
// connection of the client shares it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "net/http_failure.h"

namespace veltrin {

inline constexpr std::string_view kUserAgent = "VeltrinLauncher/1.5";
// Large enough for every web-service reply and feed the launcher reads whole.
inline constexpr uint64_t kMaxBodyBytes = 4u << 20;

// Decides, at each redirect a reply asks for, whether the client follows it. `chain` holds the
// addresses already requested, the first one included.
struct RedirectPolicy {
  enum class Mode { none, https_only, any };
  Mode mode = Mode::none;
  unsigned limit = 0;

  // 3xx replies are handed to the caller as they are.
  static RedirectPolicy none() { return {}; }
  // Follows only to "https" targets while fewer than `limit` requests were made in the chain:
  // stops with "редирект не на https" (checked first) or "слишком много редиректов".
  static RedirectPolicy https_only(unsigned limit) { return {Mode::https_only, limit}; }
  // Follows to any http(s) target, at most `max_redirects` times.
  static RedirectPolicy any(unsigned max_redirects) { return {Mode::any, max_redirects}; }

  // Empty to follow, else the message the request fails with.
  std::optional<std::string> check(std::string_view next_url,
                                   const std::vector<std::string>& chain) const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to ASCII case.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// One field of a multipart form.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;  // set: a file part
  std::string content_type;             // empty: none announced
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent after the client's default headers
  std::string body;     // sent when not empty, or always for POST and PUT
  // Replace the client's `max_body_bytes` and `total_timeout` for this request when set.
  std::optional<uint64_t> max_body_bytes;
  std::chrono::milliseconds total_timeout{0};

  static HttpRequest get(std::string url);
  // POST with Content-Type "application/json" and the compact JSON text of `body`.
  static HttpRequest post_json(std::string url, const json& body);
  // POST with a multipart/form-data body of `parts` in order, under a random boundary.
  static HttpRequest post_multipart(std::string url, const std::vector<MultipartPart>& parts);

  // Adds "Range: bytes=first-last" (both inclusive).
  HttpRequest& range(uint64_t first, uint64_t last);
  HttpRequest& header(std::string name, std::string value);
};

struct HttpReplyHead {
  int status = 0;
  HttpHeaders headers;  // as received, in order; names as the server wrote them
  // The address that sent this reply, after redirects, as our URL parser serialised it (never put
  // it into a user text).
  std::string url;
  std::optional<uint64_t> content_length;  // the announced length, when there is one

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct HttpReply : HttpReplyHead {
  std::string body;
  // Set when the head arrived but the body could not be read to its end (time-out included);
  // `body` then holds what arrived.
  std::optional<HttpError> body_error;
};

struct HttpStreamResult {
  HttpReplyHead head;
  bool released = false;  // the head handler released the reply unread
  uint64_t body_bytes = 0;
  std::optional<HttpError> body_error;  // as in `HttpReply`
};

struct HttpClientOptions {
  std::string user_agent = std::string(kUserAgent);
  HttpHeaders default_headers;
  std::chrono::milliseconds connect_timeout{10'000};  // name lookup, TCP and TLS
  // Bounds the wait from the start of a request to its reply head and, counted again from the
  // head, the reading of the body. Zero: no such bound.
  std::chrono::milliseconds total_timeout{0};
  // Bounds the wait for the reply head and each gap between body bytes; a body that keeps
  // coming is never cut off by it. Zero: no such bound.
  std::chrono::milliseconds read_timeout{0};
  // Fails the reply body (a time-out) once a whole `low_speed_time`, counted from the reply head
  // on, brought fewer than `low_speed_limit` bytes a second: a server that drips keeps no
  // request open for long. Zero (either): no such bound.
  uint64_t low_speed_limit = 0;
  std::chrono::milliseconds low_speed_time{0};
  RedirectPolicy redirects = RedirectPolicy::none();
  // Bounds a body that `send` reads into memory: a reply announcing more, or delivering more,
  // ends with a body error. Streamed bodies are the caller's to bound.
  uint64_t max_body_bytes = kMaxBodyBytes;
  bool tcp_nodelay = true;
  // Offer HTTP/2 in the TLS handshake (the server chooses); false: HTTP/1.1 only.
  bool http2 = true;
  std::chrono::seconds tcp_keepalive_idle{0};  // zero: no keep-alive probes
  // Connection reuse: idle connections are kept this long, at most `max_idle_connections` of them
  // (one per request that may run at once is enough for full reuse).
  std::chrono::seconds idle_connection_timeout{90};
  size_t max_idle_connections = 16;
  // Extra CA bundle trusted beside the system store; empty: the build's `builtin().ca_file`.
  std::string ca_file;
  // Work that may be called off: once a stop is requested, every running request of the client
  // ends at once (its wait is woken) and every later one fails before it connects, both with an
  // error of kind `aborted` (failure `stopped`). Callers that retry look at `stop_requested`.
  std::stop_token stop;
};

class HttpClient {
 public:
  using Ptr = std::shared_ptr<HttpClient>;
  // Called once with the final reply head; return false to release the reply unread.
  using HeadHandler = std::function<bool(const HttpReplyHead&)>;
  // Called with each piece of the body as it arrives; return false to stop reading (the result
  // then carries a body error of kind `aborted`).
  using BodySink = std::function<bool(std::string_view chunk)>;

  // Fails (kind `build`) only when the CA file cannot be read or libcurl cannot start.
  static HttpResult<Ptr> build(HttpClientOptions options);

  // Sends the request and reads the whole reply body into memory, at most `max_body_bytes` of
  // it. The error result means no reply head arrived; a body that broke off or was too long is
  // reported in `HttpReply::body_error`.
  HttpResult<HttpReply> send(const HttpRequest& request) const;

  // Sends the request and streams the body to `sink` after `on_head` accepted the head.
  HttpResult<HttpStreamResult> stream(const HttpRequest& request, const HeadHandler& on_head,
                                      const BodySink& sink) const;

  const HttpClientOptions& options() const { return options_; }
  bool stop_requested() const { return options_.stop.stop_requested(); }

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  struct Impl;

 private:
  HttpClient(HttpClientOptions options, std::unique_ptr<Impl> impl);
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin
