#include "net/http_client.h"

#include <curl/curl.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "core/builtin.h"
#include "core/clock.h"
#include "core/io_error.h"
#include "core/text.h"
#include "security/url.h"

namespace veltrin {
namespace {

std::once_flag g_curl_init_once;
bool g_curl_init_ok = false;

bool ensure_curl_global() {
  std::call_once(g_curl_init_once, [] {
    g_curl_init_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    // OpenSSL looks up the algorithms of a TLS context when the first one is made and keeps
    // them; a batch's first connections all make their first context at once, miss that store
    // together and queue on its locks (a batch of small files took a sixth more CPU so). One
    // context made here fills it.
    SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
  });
  return g_curl_init_ok;
}

std::string url_scheme(std::string_view url) {
  const std::optional<Url> parsed = parse_url(url);
  return parsed ? parsed->scheme : std::string();
}

// An address as curl must fetch it: our parser's serialisation, without the fragment (never
// sent), so curl contacts the very scheme, host and port the caller's checks saw. None for an
// address that is not an http(s) URL with a host.
std::optional<Url> fetchable_url(std::string_view text, const Url* base = nullptr) {
  std::optional<Url> url = parse_url(text, base);
  if (!url || (url->scheme != "https" && url->scheme != "http") || !url->host ||
      url->host->empty()) {
    return std::nullopt;
  }
  url->fragment.reset();
  return url;
}

bool is_followed_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<uint64_t> parse_length(std::string_view text) {
  text = trim_ws(text);
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// A libcurl failure: classed for the player's sentence; curl's code, words and message for the
// log, which name the host at most, never the address.
HttpError curl_error(CURLcode code, const char* errbuf, long os_errno, bool head_done) {
  HttpError e;
  const std::string_view buffer = errbuf != nullptr ? errbuf : "";
  e.failure = classify_curl_code(static_cast<int>(code), buffer, os_errno);
  switch (e.failure) {
    case HttpFailure::timeout:
    case HttpFailure::too_slow:
      e.kind = HttpErrorKind::timeout;
      break;
    case HttpFailure::name:
    case HttpFailure::connect:
    case HttpFailure::certificate:
      e.kind = HttpErrorKind::connect;
      break;
    case HttpFailure::invalid_url:
      e.kind = HttpErrorKind::invalid_url;
      break;
    default:
      e.kind = head_done ? HttpErrorKind::body : HttpErrorKind::send;
  }
  e.text = http_failure_phrase(e.failure);
  const char* words = curl_easy_strerror(code);
  e.debug = "curl error " + std::to_string(static_cast<int>(code)) + " (" + words + ")";
  if (!buffer.empty()) e.debug += ": " + std::string(buffer);
  if (os_errno != 0) e.debug += " [" + errno_text(static_cast<int>(os_errno)) + "]";
  return e;
}

HttpError make_http_error(HttpErrorKind kind, HttpFailure failure, std::string debug) {
  HttpError e;
  e.kind = kind;
  e.failure = failure;
  e.text = http_failure_phrase(failure);
  e.debug = std::move(debug);
  return e;
}

HttpError redirect_error(std::string cause) {
  HttpError e =
      make_http_error(HttpErrorKind::redirect, HttpFailure::redirect, "redirect refused: " + cause);
  e.text += ": " + cause;
  e.cause = std::move(cause);
  return e;
}

HttpError timeout_error(bool head_done, std::string_view which) {
  return make_http_error(HttpErrorKind::timeout, HttpFailure::timeout,
                         std::string(head_done ? "timed out reading the reply body"
                                               : "timed out waiting for the reply") +
                             " (" + std::string(which) + " time-out)");
}

HttpError stopped_error() {
  return make_http_error(HttpErrorKind::aborted, HttpFailure::stopped,
                         "the transfer was stopped (the client's stop was requested)");
}

HttpError too_slow_error(uint64_t limit, std::chrono::milliseconds period) {
  return make_http_error(HttpErrorKind::timeout, HttpFailure::too_slow,
                         "reply body under " + std::to_string(limit) + " bytes/s for " +
                             std::to_string(period.count()) + " ms (low-speed limit)");
}

// The low-speed bound of one reply body: readings of (time, bytes so far), at most one per
// sixteenth of the period, enough to tell how many bytes arrived over the last period. It fires
// only once a whole period (a sixteenth more at most) brought fewer than limit x period bytes.
class SpeedFloor {
 public:
  SpeedFloor(uint64_t limit, std::chrono::milliseconds period)
      : limit_(limit),
        period_(period),
        step_(std::max<std::chrono::milliseconds::rep>(1, period.count() / 16)),
        floor_(limit * uint64_t(std::max<std::chrono::milliseconds::rep>(0, period.count())) /
               1000) {}

  bool on() const { return limit_ > 0 && period_.count() > 0; }
  std::chrono::milliseconds step() const { return step_; }

  // Takes a reading; true when the last period brought too few bytes. `head` is when the body
  // began (the first reading).
  bool too_slow(MonoTime head, MonoTime now, uint64_t bytes) {
    if (readings_.empty()) readings_.push_back({head, 0});
    if (now - readings_.back().first >= step_) readings_.push_back({now, bytes});
    while (readings_.size() >= 2 && readings_[1].first <= now - period_) readings_.pop_front();
    const auto& [since, then] = readings_.front();
    return since <= now - period_ && bytes - then < floor_;
  }

 private:
  uint64_t limit_;
  std::chrono::milliseconds period_, step_;
  uint64_t floor_;  // bytes a period must bring
  std::deque<std::pair<MonoTime, uint64_t>> readings_;
};

std::string read_file_text(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  if (!in.is_open()) *ok = false;
  return ss.str();
}

std::string random_boundary() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out = "veltrin-";
  for (int i = 0; i < 32; ++i) out += kHex[rd() % 16];
  return out;
}

// A quoted-string value of Content-Disposition: quotes and line breaks are percent-encoded as
// browsers do, so a name can never end the header early.
std::string disposition_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Redirect policy, headers, requests

std::optional<std::string> RedirectPolicy::check(std::string_view next_url,
                                                 const std::vector<std::string>& chain) const {
  switch (mode) {
    case Mode::none:
      return std::string("редиректы не разрешены");
    case Mode::https_only:
      if (url_scheme(next_url) != "https") return std::string("редирект не на https");
      if (chain.size() >= limit) return std::string("слишком много редиректов");
      return std::nullopt;
    case Mode::any: {
      std::string scheme = url_scheme(next_url);
      if (scheme != "https" && scheme != "http")
        return std::string("редирект на неподдерживаемый адрес");
      if (chain.size() > limit) return std::string("слишком много редиректов");
      return std::nullopt;
    }
  }
  return std::string("редиректы не разрешены");
}

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post_json(std::string url, const json& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

HttpRequest HttpRequest::post_multipart(std::string url, const std::vector<MultipartPart>& parts) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  std::string boundary = random_boundary();
  r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  for (const auto& p : parts) {
    r.body += "--" + boundary + "\r\n";
    r.body += "Content-Disposition: form-data; name=\"" + disposition_value(p.name) + "\"";
    if (p.filename) r.body += "; filename=\"" + disposition_value(*p.filename) + "\"";
    r.body += "\r\n";
    if (!p.content_type.empty()) r.body += "Content-Type: " + p.content_type + "\r\n";
    r.body += "\r\n";
    r.body += p.data;
    r.body += "\r\n";
  }
  r.body += "--" + boundary + "--\r\n";
  return r;
}

HttpRequest& HttpRequest::range(uint64_t first, uint64_t last) {
  headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  return *this;
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Client

namespace {

// One reusable transfer: a multi handle driving one easy handle. Connections live in the multi
// handle's cache, so a request that takes a slot back reuses the connection of its last use.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

}  // namespace

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::string ca_blob;  // the system bundle followed by the extra CA file; empty: curl defaults
  // When the system's hashed certificate folder exists, it replaces the bundle (OpenSSL then
  // loads only the certificates a chain needs instead of parsing ~150 of them for every new
  // connection) and the extra CA file, if any, is the only file loaded.
  std::string ca_path;
  std::string ca_file;
  // The trusted certificates, loaded once and handed to every new connection: otherwise each
  // TLS connection parses the CA file (or bundle) again, which costs more than its handshake.
  // None: the trust set comes from the options above (libcurl without OpenSSL contexts).
  X509_STORE* trust = nullptr;

  std::mutex pool_mu;
  std::vector<std::unique_ptr<Slot>> idle;  // GUARDED_BY(pool_mu)

  ~Impl() {
    idle.clear();
    if (share) curl_share_cleanup(share);
    X509_STORE_free(trust);
  }

  // Called by libcurl for each new TLS connection, before its handshake.
  static CURLcode use_trust(CURL*, void* ssl_ctx, void* userp) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<Impl*>(userp)->trust);
    return CURLE_OK;
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->share_locks[data].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->share_locks[data].unlock();
  }

  std::unique_ptr<Slot> take_slot() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  void give_back(std::unique_ptr<Slot> s, size_t max_idle) {
    std::lock_guard<std::mutex> lock(pool_mu);
    if (idle.size() < max_idle) idle.push_back(std::move(s));
  }
};

namespace {

// State of one hop (one request of a redirect chain) while libcurl runs it.
struct Transfer {
  const HttpClientOptions* options = nullptr;
  const HttpClient::HeadHandler* on_head = nullptr;
  const HttpClient::BodySink* sink = nullptr;
  std::string* buffer = nullptr;  // when reading into memory
  uint64_t max_buffered = 0;      // the bound of `buffer`
  CURL* easy = nullptr;
  const std::string* url = nullptr;  // this hop's address, as curl was given it
  bool may_follow = false;

  HttpReplyHead head;
  bool head_done = false;     // the final head arrived
  bool intermediate = false;  // this hop's reply is a redirect the client follows
  bool released = false;
  bool sink_stopped = false;
  bool too_large = false;  // the body outgrew `max_buffered`
  uint64_t body_bytes = 0;
  MonoTime head_time;
  MonoTime last_byte;

  // Makes `easy` hand its reply head and body to this transfer.
  void attach(CURL* handle) {
    easy = handle;
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * n;
    std::string_view line(data, len);
    if (t->head_done) return len;  // trailers
    if (starts_with(line, "HTTP/")) {
      t->head.headers.clear();
      t->intermediate = false;
      return len;
    }
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
      trimmed.remove_suffix(1);
    }
    if (!trimmed.empty()) {
      size_t colon = trimmed.find(':');
      if (colon != std::string_view::npos) {
        t->head.headers.emplace_back(std::string(trimmed.substr(0, colon)),
                                     std::string(trim_ws(trimmed.substr(colon + 1))));
      }
      return len;
    }
    // The blank line: this reply's head is complete.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return len;  // an interim reply; the real one follows
    t->head.status = static_cast<int>(status);
    if (t->may_follow && is_followed_redirect_status(status) &&
        find_header(t->head.headers, "Location")) {
      t->intermediate = true;
      return len;
    }
    t->head_done = true;
    t->head.url = *t->url;
    t->head_time = t->last_byte = real_mono_now();
    if (auto cl = find_header(t->head.headers, "Content-Length")) {
      t->head.content_length = parse_length(*cl);
    }
    if (t->buffer && t->head.content_length && *t->head.content_length > t->max_buffered) {
      t->too_large = true;
      return 0;
    }
    if (t->on_head && *t->on_head && !(*t->on_head)(t->head)) {
      t->released = true;
      return 0;  // stops the transfer; the connection is closed, not reused
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * n;
    if (!t->head_done) return len;  // the body of a redirect that is followed
    t->last_byte = real_mono_now();
    t->body_bytes += len;
    if (t->buffer) {
      if (t->body_bytes > t->max_buffered) {
        t->too_large = true;
        return 0;
      }
      t->buffer->append(data, len);
      return len;
    }
    if (t->sink && *t->sink && !(*t->sink)(std::string_view(data, len))) {
      t->sink_stopped = true;
      return 0;
    }
    return len;
  }
};

// The trust set as libcurl builds it for a connection: the hashed certificate folder and the
// extra CA file, or the bundle text; trusted certificates are tried first when building a chain
// and a trusted intermediate ends it (libcurl's flags). None when there is nothing to load here
// (libcurl's own defaults then apply) or when libcurl cannot hand us its OpenSSL contexts.
X509_STORE* load_trust(const HttpClient::Impl& impl) {
  if (impl.ca_path.empty() && impl.ca_blob.empty()) return nullptr;
  if (CURL* probe = curl_easy_init()) {
    const CURLcode hook = curl_easy_setopt(probe, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    curl_easy_cleanup(probe);
    if (hook != CURLE_OK) return nullptr;
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  bool ok = true;
  if (!impl.ca_path.empty()) {
    ok = X509_STORE_load_path(store, impl.ca_path.c_str()) == 1;
    if (ok && !impl.ca_file.empty()) ok = X509_STORE_load_file(store, impl.ca_file.c_str()) == 1;
  } else {
    BIO* in = BIO_new_mem_buf(impl.ca_blob.data(), static_cast<int>(impl.ca_blob.size()));
    STACK_OF(X509_INFO)* infos =
        in != nullptr ? PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr) : nullptr;
    ok = infos != nullptr;
    for (int i = 0; ok && i < sk_X509_INFO_num(infos); ++i) {
      const X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr) ok = X509_STORE_add_cert(store, info->x509) == 1;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    BIO_free(in);
  }
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  if (!ok) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options, std::unique_ptr<Impl> impl)
    : options_(std::move(options)), impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

HttpResult<HttpClient::Ptr> HttpClient::build(HttpClientOptions options) {
  auto fail = [](std::string text, std::string debug) {
    HttpError e = make_http_error(HttpErrorKind::build, HttpFailure::client, std::move(debug));
    e.text = std::move(text);
    return e;
  };
  if (!ensure_curl_global())
    return fail("не удалось запустить сетевой клиент", "curl_global_init failed");
  auto impl = std::make_unique<Impl>();
  impl->share = curl_share_init();
  if (!impl->share) return fail("не удалось запустить сетевой клиент", "curl_share_init failed");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  if (options.ca_file.empty()) options.ca_file = builtin().ca_file;
  if (!options.ca_file.empty()) {
    bool ok = false;
    std::string extra = read_file_text(options.ca_file, &ok);
    if (!ok || extra.empty()) {
      return fail("не удалось загрузить доверенные сертификаты",
                  "cannot read CA file " + options.ca_file);
    }
    impl->ca_file = options.ca_file;
  }
  if (CURL* probe = curl_easy_init()) {
    char* path = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr) {
      std::error_code ec;
      if (std::filesystem::is_directory(path, ec)) impl->ca_path = path;
    }
    curl_easy_cleanup(probe);
  }
  if (impl->ca_path.empty() && !impl->ca_file.empty()) {
    // Setting a CA blob replaces curl's default bundle, so the system bundle goes first.
    std::string system;
    if (CURL* probe = curl_easy_init()) {
      char* path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
        bool sys_ok = false;
        system = read_file_text(path, &sys_ok);
        if (!sys_ok) system.clear();
      }
      curl_easy_cleanup(probe);
    }
    if (!system.empty() && system.back() != '\n') system += '\n';
    bool ok = false;
    impl->ca_blob = system + read_file_text(impl->ca_file, &ok);
  }
  impl->trust = load_trust(*impl);
  return Ptr(new HttpClient(std::move(options), std::move(impl)));
}

namespace {

void set_common_options(CURL* easy, const HttpClientOptions& o, const HttpClient::Impl& impl,
                        CURLSH* share, char* errbuf) {
  const std::string& ca_blob = impl.ca_blob;
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   static_cast<long>(o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, o.tcp_nodelay ? 1L : 0L);
  if (o.tcp_keepalive_idle.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive_idle.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive_idle.count()));
  }
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_connection_timeout.count()));
  // Certificate checks stay on (libcurl's default); only the trusted set may grow.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (impl.trust != nullptr) {
    // The shared store replaces what libcurl would load for each connection.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &HttpClient::Impl::use_trust);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<HttpClient::Impl*>(&impl));
  } else if (!impl.ca_path.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, impl.ca_path.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, impl.ca_file.empty() ? nullptr : impl.ca_file.c_str());
  } else if (!ca_blob.empty()) {
    curl_blob blob{const_cast<char*>(ca_blob.data()), ca_blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
}

}  // namespace

namespace {

// The request's headers and method on `easy`; the header list it returns lives until the hop ends.
curl_slist* set_request_options(CURL* easy, const HttpClientOptions& o, const HttpRequest& request,
                                const std::string& method, const std::string& body,
                                bool drop_body_headers) {
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : o.default_headers)
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  for (const auto& [k, v] : request.headers) {
    if (drop_body_headers && ascii_iequals(k, "Content-Type")) continue;
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  }
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hdrs);

  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  }
  return hdrs;
}

// The time limits of one hop, watched while libcurl runs it.
struct HopLimits {
  MonoTime start;  // when the request (its first hop) began
  std::chrono::milliseconds total_timeout;
};

// Runs the hop added to `multi` until libcurl ends it (its result in `code`) or one of our own
// limits does (the error returned): the client's stop, the head's total and read time-outs from
// the start, then the body's from the head and the last byte, and the speed floor.
std::optional<HttpError> run_hop(CURLM* multi, const Transfer& t, const HttpClientOptions& o,
                                 const HopLimits& limits, CURLcode& code) {
  SpeedFloor floor(o.low_speed_limit, o.low_speed_time);
  // A stop wakes the wait below, so the transfer ends as soon as it is asked to.
  const std::stop_callback wake(o.stop, [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (o.stop.stop_requested()) return stopped_error();
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    bool done = false;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        code = m->data.result;
      }
    }
    if (done) return std::nullopt;

    const MonoTime now = real_mono_now();
    std::optional<MonoTime> deadline;
    const char* which = "";
    auto consider = [&](MonoTime d, const char* name) {
      if (!deadline || d < *deadline) {
        deadline = d;
        which = name;
      }
    };
    const MonoTime total_from = t.head_done ? t.head_time : limits.start;
    const MonoTime read_from = t.head_done ? t.last_byte : limits.start;
    if (limits.total_timeout.count() > 0) consider(total_from + limits.total_timeout, "total");
    if (o.read_timeout.count() > 0) consider(read_from + o.read_timeout, "read");
    if (deadline && now >= *deadline) return timeout_error(t.head_done, which);
    const bool watch_speed = t.head_done && floor.on();
    if (watch_speed && floor.too_slow(t.head_time, now, t.body_bytes)) {
      return too_slow_error(o.low_speed_limit, o.low_speed_time);
    }
    int wait_ms = 1000;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 1, 1000));
    }
    if (watch_speed)
      wait_ms = std::min<int>(wait_ms, int(std::min<long long>(floor.step().count(), 1000)));
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
}

// What an ended hop makes of the request: its result, or none when the hop is a redirect to
// follow. `failure` and `code` are what `run_hop` found.
std::optional<HttpResult<HttpStreamResult>> hop_result(CURL* easy, Transfer& t,
                                                       std::optional<HttpError> failure,
                                                       CURLcode code, const char* errbuf,
                                                       const std::string& url) {
  if (failure) {
    if (t.head_done) return HttpStreamResult{t.head, false, t.body_bytes, std::move(failure)};
    return HttpResult<HttpStreamResult>(std::move(*failure));
  }
  if (t.released) return HttpStreamResult{t.head, true, t.body_bytes, std::nullopt};
  if (t.too_large) {
    return HttpStreamResult{
        t.head, false, t.body_bytes,
        make_http_error(HttpErrorKind::body, HttpFailure::too_large,
                        "reply body larger than " + std::to_string(t.max_buffered) + " bytes")};
  }
  if (t.sink_stopped) {
    return HttpStreamResult{t.head, false, t.body_bytes,
                            make_http_error(HttpErrorKind::aborted, HttpFailure::stopped,
                                            "reading the reply was stopped")};
  }
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    HttpError e = curl_error(code, errbuf, os_errno, t.head_done);
    if (!t.head_done) return HttpResult<HttpStreamResult>(std::move(e));
    if (e.kind != HttpErrorKind::timeout) e.kind = HttpErrorKind::body;
    return HttpStreamResult{t.head, false, t.body_bytes, std::move(e)};
  }
  if (t.head_done) {
    t.head.url = url;
    return HttpStreamResult{t.head, false, t.body_bytes, std::nullopt};
  }
  if (!t.intermediate) {
    return HttpResult<HttpStreamResult>(
        make_http_error(HttpErrorKind::send, HttpFailure::broken, "the server sent no reply"));
  }
  return std::nullopt;
}

// A redirect's target: its Location read by our parser against the hop's address `from`, and
// allowed by the policy given the addresses of the hops so far.
HttpResult<Url> redirect_target(const HttpReplyHead& head, const Url& from,
                                const std::vector<std::string>& chain,
                                const RedirectPolicy& policy) {
  const std::optional<std::string> location = find_header(head.headers, "Location");
  std::optional<Url> next = fetchable_url(trim_ws(location.value_or("")), &from);
  if (!next) return redirect_error("неверный адрес редиректа");
  if (auto stop = policy.check(next->href(), chain)) return redirect_error(*stop);
  return std::move(*next);
}

// Gives a pooled slot back however the request ends: removing an unfinished transfer from its
// multi handle closes that connection, so only clean connections are reused.
struct SlotLoan {
  HttpClient::Impl& impl;
  std::unique_ptr<Slot>& slot;
  size_t max;
  ~SlotLoan() {
    if (slot) impl.give_back(std::move(slot), max);
  }
};

HttpError unusable_url_error() {
  return make_http_error(HttpErrorKind::invalid_url, HttpFailure::invalid_url,
                         "the address is not a usable URL");
}

}  // namespace

// Runs a request with its redirects, one hop at a time on one pooled handle.
static HttpResult<HttpStreamResult> run_request(HttpClient::Impl& impl, const HttpClientOptions& o,
                                                const HttpRequest& request,
                                                const HttpClient::HeadHandler* on_head,
                                                const HttpClient::BodySink* sink,
                                                std::string* buffer) {
  std::unique_ptr<Slot> slot = impl.take_slot();
  const SlotLoan loan{impl, slot, o.max_idle_connections};
  if (!slot) {
    return make_http_error(HttpErrorKind::send, HttpFailure::client,
                           "curl handle allocation failed");
  }
  if (o.stop.stop_requested()) return stopped_error();
  const HopLimits limits{
      real_mono_now(), request.total_timeout.count() > 0 ? request.total_timeout : o.total_timeout};
  std::vector<std::string> chain;
  std::string method = request.method;
  std::string body = request.body;
  bool drop_body_headers = false;
  std::optional<Url> current = fetchable_url(request.url);
  if (!current) return unusable_url_error();

  for (;;) {
    // Each hop goes to the address as our parser read it, over its scheme alone, and a failure
    // names the host this hop contacted.
    const std::string url = current->href();
    const std::string host = url_host(*current);
    auto named = [&host](HttpError e) {
      e.host = host;
      return e;
    };
    chain.push_back(url);
    CURL* easy = slot->easy;
    curl_easy_reset(easy);
    char errbuf[CURL_ERROR_SIZE] = {0};
    set_common_options(easy, o, impl, impl.share, errbuf);
    if (curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, current->scheme.c_str()) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, current->scheme.c_str()) != CURLE_OK) {
      return named(unusable_url_error());
    }
    curl_slist* hdrs = set_request_options(easy, o, request, method, body, drop_body_headers);

    Transfer t;
    t.options = &o;
    t.on_head = on_head;
    t.sink = sink;
    t.buffer = buffer;
    t.max_buffered = request.max_body_bytes.value_or(o.max_body_bytes);
    t.url = &url;
    t.may_follow = o.redirects.mode != RedirectPolicy::Mode::none;
    t.attach(easy);

    curl_multi_add_handle(slot->multi, easy);
    CURLcode code = CURLE_OK;
    std::optional<HttpError> failure = run_hop(slot->multi, t, o, limits, code);
    curl_multi_remove_handle(slot->multi, easy);
    curl_slist_free_all(hdrs);
    if (auto result = hop_result(easy, t, std::move(failure), code, errbuf, url)) {
      if (!*result) return named(std::move(result->error()));
      if (result->value().body_error) result->value().body_error->host = host;
      return std::move(*result);
    }

    HttpResult<Url> next = redirect_target(t.head, *current, chain, o.redirects);
    if (!next) return named(std::move(next.error()));
    const int status = t.head.status;
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
      drop_body_headers = true;
    }
    current = std::move(next).value();
  }
}

HttpResult<HttpReply> HttpClient::send(const HttpRequest& request) const {
  HttpReply reply;
  auto r = run_request(*impl_, options_, request, nullptr, nullptr, &reply.body);
  if (!r) return r.error();
  static_cast<HttpReplyHead&>(reply) = std::move(r->head);
  reply.body_error = std::move(r->body_error);
  return reply;
}

HttpResult<HttpStreamResult> HttpClient::stream(const HttpRequest& request,
                                                const HeadHandler& on_head,
                                                const BodySink& sink) const {
  return run_request(*impl_, options_, request, &on_head, &sink, nullptr);
}

}  // namespace veltrin
