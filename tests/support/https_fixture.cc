/*
 * Runs an HTTP or HTTPS server on loopback whose replies come from scripted handlers. The
 * constructor loads certificates, registers catch-all handlers, binds, and starts the listener
 * thread. Requests then pass through State::serve, which has route() record them and find their
 * handler under the mutex, runs the handler outside it, and writes the reply whole, in pieces or
 * after a stall. One condition variable wakes both held replies and tests that wait for requests.
 * Destruction sets the stop flag before it joins the listener, so that held replies can end.
 */
#include "support/https_fixture.h"

#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace veltrin::testing {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Runs a program without a shell, so paths with spaces need no quoting. Throws unless it exits
// with 0. `args` needs at least two entries, because the error message reads args.at(1).
void run_quiet(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent; the 127 makes the parent throw.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would stay unreaped and its
  // status unknown.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + args.at(0) + " " + args.at(1));
  }
}

// The server library listens with a backlog of 5: when more clients connect at once than that
// (a download with dozens of workers) and the accept loop lags (a sanitizer build, a loaded
// machine), the kernel drops their SYNs and each waits a 1 s, then 3 s retransmission, past a
// short connect time-out. These give access to the listening socket so the backlog can be raised
// after binding.
template <typename Base>
struct ListeningServer : Base {
  using Base::Base;
  // The library keeps its socket in a protected member, hence the derived type.
  int listening_socket() const { return static_cast<int>(this->svr_sock_); }
};

// The casts hold only because the constructor creates exactly these two types; `tls` must be the
// value the server was built with.
int listening_socket(httplib::Server& server, bool tls) {
  if (tls) return static_cast<ListeningServer<httplib::SSLServer>&>(server).listening_socket();
  return static_cast<ListeningServer<httplib::Server>&>(server).listening_socket();
}

// The server library serves each connection on one worker for the connection's whole life, idle
// keep-alive time included. With a fixed number of workers, a client holding more connections
// than that gets its next connection's TLS handshake queued behind idle ones until they time out.
// This queue hands every connection to an idle worker or, when none is idle, to a new one, so no
// connection ever waits for another; workers stay for later connections.
class WorkerPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    // A worker that has been notified but has not yet run still counts as idle, so the count is
    // compared with the queue length. With one idle worker and two queued jobs, that worker is
    // spoken for: 1 >= 2 fails and a new thread starts.
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
    } else {
      // The new worker blocks on mu_ until enqueue returns, then finds the job already queued, so
      // it needs no notification.
      workers_.emplace_back([this] { work(); });
    }
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();  // no enqueue runs now: the accept loop has ended
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      // An empty queue here means stopping. Jobs still queued at shutdown are run first.
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      // A job lasts as long as its connection; holding the lock meanwhile would block enqueue and
      // the other workers.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // GUARDED_BY(mu_)
  size_t idle_ = 0;                         // GUARDED_BY(mu_): workers waiting for a job
  bool stopping_ = false;                   // GUARDED_BY(mu_)
  std::vector<std::thread> workers_;        // written by the accept loop only
};

}  // namespace

// Makes a self-signed CA, then a key and signing request for the server, then has the CA sign it.
// The order matters: the last command reads files the first two write. `days` sets the validity of
// both certificates.
CertFiles make_test_certificates(const std::filesystem::path& dir, int days) {
  std::filesystem::create_directories(dir);
  CertFiles c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto ca_key = (dir / "ca.key").string();
  const auto csr = (dir / "server.csr").string();
  const auto ext = (dir / "server.ext").string();
  {
    std::ofstream out(ext);
    out << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::string d = std::to_string(days);
  run_quiet({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             ca_key,
             "-out",
             c.ca_cert.string(),
             "-days",
             d,
             "-subj",
             "/CN=Veltrin Test CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
  run_quiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", c.server_key.string(), "-out", csr, "-subj", "/CN=localhost"});
  run_quiet({"openssl", "x509", "-req", "-in", csr, "-CA", c.ca_cert.string(), "-CAkey", ca_key,
             "-CAcreateserial", "-out", c.server_cert.string(), "-days", d, "-extfile", ext});
  return c;
}

const CertFiles& process_test_certificates() {
  // Shared by the test processes of one user (CTest runs every test in a process of its own),
  // made anew once a day, under a file lock so parallel processes never see half a set.
  static const CertFiles certs = [] {
    const auto dir =
        std::filesystem::temp_directory_path() / ("veltrin-test-certs-" + std::to_string(getuid()));
    std::filesystem::create_directories(dir);
    const std::string lock_path = (dir / "lock").string();
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks while another process builds the set. O_CLOEXEC above keeps the openssl children from
    // holding the lock.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock_path);
    CertFiles c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    std::error_code ec;
    const auto stamp = dir / "complete";
    // Sets are reused for 24 hours but valid for 3 days, so a process that picks one up just
    // before it turns stale still has about two days left. A stamp whose time cannot be read
    // counts as stale.
    const bool fresh = std::filesystem::exists(stamp, ec) &&
                       std::filesystem::last_write_time(stamp, ec) >
                           std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    try {
      if (!fresh) {
        // The stamp goes first and comes back last: a run killed halfway leaves none, and the next
        // process builds the set again.
        std::filesystem::remove(stamp, ec);
        c = make_test_certificates(dir, 3);
        std::ofstream(stamp) << "ok\n";
      }
    } catch (...) {
      // Closing the descriptor releases the lock. Without this on the error path, other processes
      // would wait until this one exits.
      close(fd);
      throw;
    }
    close(fd);
    return c;
  }();
  return certs;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // When a header repeats, the first one in the list wins.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

nlohmann::json RecordedRequest::json_body() const {
  // The `false` turns parse exceptions off: a body that is not JSON gives a discarded value, which
  // is_discarded() detects.
  return nlohmann::json::parse(body, nullptr, false);
}

// Walks the body from delimiter to delimiter. After a delimiter, "--" ends the body and CRLF opens
// another part; anything else, or a part without its closing delimiter, stops the walk and returns
// the parts found so far.
std::vector<RecordedRequest::Part> RecordedRequest::multipart() const {
  std::vector<Part> parts;
  auto ct = header("Content-Type");
  const std::string key = "boundary=";
  if (!ct || ct->find("multipart/form-data") == std::string::npos) return parts;
  size_t b = ct->find(key);
  if (b == std::string::npos) return parts;
  // The rest of the header is taken as the boundary as it stands, so it has to be unquoted and the
  // last parameter.
  std::string boundary = "--" + ct->substr(b + key.size());
  size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    pos += boundary.size();
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") != 0) break;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    // The CRLF before a delimiter belongs to the delimiter, not to the data, so part.data excludes
    // it and may itself contain line breaks.
    size_t next = body.find("\r\n" + boundary, head_end + 4);
    if (next == std::string::npos) break;
    Part part;
    std::string head = body.substr(pos, head_end - pos);
    part.data = body.substr(head_end + 4, next - head_end - 4);
    size_t line_start = 0;
    // The last header line has no CRLF of its own: line_end becomes head.size(), and the step of 2
    // then ends the loop.
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string::npos) line_end = head.size();
      std::string line = head.substr(line_start, line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (iequals(name, "Content-Type")) part.content_type = value;
        if (iequals(name, "Content-Disposition")) {
          auto quoted = [&](const std::string& attr) -> std::optional<std::string> {
            // The leading "; " keeps `name` from matching inside `filename`. In `form-data;
            // filename="x.png"; name="f"`, a search for `name="` alone would return x.png.
            std::string k = "; " + attr + "=\"";
            size_t s = value.find(k);
            if (s == std::string::npos) return std::nullopt;
            s += k.size();
            size_t e = value.find('"', s);
            if (e == std::string::npos) return std::nullopt;
            return value.substr(s, e - s);
          };
          part.name = quoted("name").value_or("");
          // Stays empty when absent, so a test can tell a plain field from a file with an empty
          // name.
          part.filename = quoted("filename");
        }
      }
      line_start = line_end + 2;
    }
    parts.push_back(std::move(part));
    // Skips the CRLF, so pos stands on the delimiter that the top of the loop steps over.
    pos = next + 2;
  }
  return parts;
}

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// serve() holds such a reply until release_stalls() or destruction, then answers 503.
Reply Reply::stalled() {
  Reply r;
  r.stall = true;
  return r;
}

// ---------------------------------------------------------------------------------------------

struct HttpsFixture::State {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = 0;
  std::filesystem::path ca;

  mutable std::mutex mu;
  // Two kinds of waiters share this, so signals use notify_all; notify_one could wake the wrong
  // one.
  mutable std::condition_variable cv;                  // stalls and wait_for
  bool stopping = false;                               // GUARDED_BY(mu)
  std::atomic<uint64_t> rate{0};                       // bytes a second per reply; 0: none
  uint64_t release_generation = 0;                     // GUARDED_BY(mu)
  std::map<std::string, std::vector<Handler>> routes;  // GUARDED_BY(mu), key "METHOD path"
  std::map<std::string, size_t> sequence_pos;          // GUARDED_BY(mu)
  std::vector<RecordedRequest> records;                // GUARDED_BY(mu)
  std::vector<std::string> offered_protocols;          // GUARDED_BY(mu), one per TLS handshake

  // Records the protocols a TLS client offers and picks HTTP/1.1, the only one the server
  // speaks (no pick when it is not offered).
  static int select_protocol(SSL*, const unsigned char** out, unsigned char* out_len,
                             const unsigned char* in, unsigned int in_len, void* arg) {
    // OpenSSL calls this only when the client sends the ALPN extension; a client without it adds
    // no entry.
    auto* self = static_cast<State*>(arg);
    std::string offered;
    int picked = SSL_TLSEXT_ERR_NOACK;
    // The list is a run of names, each behind a length byte: 02 "h2" 08 "http/1.1" is 12 bytes,
    // visited at i = 0 and 3 and recorded as "h2,http/1.1". The second condition stops at a length
    // that would run past the end.
    for (unsigned int i = 0; i < in_len && i + 1 + in[i] <= in_len; i += 1u + in[i]) {
      const std::string name(reinterpret_cast<const char*>(in + i + 1), in[i]);
      offered += (offered.empty() ? "" : ",") + name;
      if (name == "http/1.1") {
        *out = in + i + 1;
        *out_len = in[i];
        picked = SSL_TLSEXT_ERR_OK;
      }
    }
    std::lock_guard<std::mutex> lock(self->mu);
    self->offered_protocols.push_back(std::move(offered));
    // NOACK lets the handshake go on with no protocol chosen.
    return picked;
  }

  // Waits until released or stopped, or `limit` passed; false when the fixture stops.
  bool hold(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock<std::mutex> lock(mu);
    // The count at the start is remembered, so a release frees only holds already waiting: one
    // that begins after the third release waits for the fourth. A time-out returns true, as a
    // release does.
    uint64_t gen = release_generation;
    auto released = [&] { return stopping || release_generation != gen; };
    if (limit) {
      cv.wait_for(lock, *limit, released);
    } else {
      cv.wait(lock, released);
    }
    return !stopping;
  }

  Reply route(const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the handler runs, so wait_for() sees a request even while its reply is
      // delayed or stalled.
      records.push_back(req);
      cv.notify_all();
      auto it = routes.find(req.method + " " + req.path);
      if (it == routes.end() && req.method == "HEAD") it = routes.find("GET " + req.path);
      if (it != routes.end() && !it->second.empty()) {
        // Keyed by the route found, so a HEAD answered by a GET route uses up a step of the GET
        // sequence. The last reply repeats: with three replies, the fourth request has pos 3 and
        // gets index min(3, 2) = 2.
        size_t& pos = sequence_pos[it->first];
        handler = it->second[std::min(pos, it->second.size() - 1)];
        ++pos;
      }
    }
    if (!handler) return Reply::json(404, {{"error", "not found"}});
    // Runs on a copy, outside the lock: a handler may call the fixture's own methods without
    // deadlock, and on() may replace the route meanwhile.
    return handler(req);
  }

  void serve(const httplib::Request& hreq, httplib::Response& res, std::string body) {
    // The server library would cut the reply to the request's Range itself; the scripts decide.
    const_cast<httplib::Request&>(hreq).ranges.clear();
    RecordedRequest req;
    req.method = hreq.method;
    req.path = hreq.path;
    size_t q = hreq.target.find('?');
    if (q != std::string::npos) req.query = hreq.target.substr(q + 1);
    for (const auto& [k, v] : hreq.headers) {
      // httplib adds these for its own bookkeeping.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      req.headers.emplace_back(k, v);
    }
    req.body = std::move(body);
    Reply reply = route(req);

    // hold() is false only when the fixture stops; a release cuts the delay short and the reply
    // goes out.
    if (reply.delay.count() > 0 && !hold(reply.delay)) {
      res.status = 503;
      return;
    }
    if (reply.stall) {
      hold(std::nullopt);
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.endless) {
      // The library calls the provider after serve() has returned, so the provider must share
      // ownership of the reply.
      auto shared = std::make_shared<Reply>(std::move(reply));
      // Writes the same body again on each call, until a write fails or the fixture stops.
      auto provider = [this, shared](size_t, httplib::DataSink& sink) {
        if (shared->piece_pause.count() > 0 && !hold(shared->piece_pause)) return false;
        return sink.write(shared->body.data(), shared->body.size());
      };
      // With neither a length nor chunks, only the end of the connection marks the end of the
      // body.
      if (shared->close_delimited) {
        res.set_content_provider(shared->content_type, provider);
      } else {
        res.set_chunked_content_provider(shared->content_type, provider);
      }
      return;
    }
    // Turns the rate into a piece per 50 ms: 1,000,000 bytes a second gives 50,000 bytes a piece.
    // Very low rates are raised to one byte, so 20 bytes a second is the floor. A reply's own
    // pause takes precedence, and endless replies have already returned above.
    if (const uint64_t r = rate.load(); r > 0 && reply.piece_pause.count() == 0) {
      constexpr auto kRatePause = std::chrono::milliseconds(50);
      reply.piece_pause = kRatePause;
      reply.piece = std::max<size_t>(size_t(r * kRatePause.count() / 1000), 1);
    }
    if (!reply.stall_after && reply.piece_pause.count() == 0 && !reply.announced_length) {
      // What set_content does, without copying the body.
      res.body = std::move(reply.body);
      // set_header adds rather than replaces, so without the erase a scripted Content-Type would
      // appear twice.
      res.headers.erase("Content-Type");
      res.set_header("Content-Type", reply.content_type);
      return;
    }
    auto shared = std::make_shared<Reply>(std::move(reply));
    const size_t length = shared->announced_length.value_or(shared->body.size());
    // When the body does not match its Content-Length, the client cannot tell where a next reply
    // would begin, so the connection must not be reused.
    if (shared->announced_length && *shared->announced_length != shared->body.size()) {
      res.set_header("Connection", "close");
    }
    // Stalls, trickles and short bodies go through a provider that writes piece by piece.
    res.set_content_provider(length, shared->content_type,
                             [this, shared](size_t offset, size_t, httplib::DataSink& sink) {
                               const std::string& b = shared->body;
                               if (offset >= b.size()) {
                                 // Announced more than there is: break off (after the pause).
                                 if (shared->piece_pause.count() > 0) hold(shared->piece_pause);
                                 return false;
                               }
                               // With stall_after 4 and a 10-byte body, the first call writes at
                               // most 4 bytes; the call at offset 4 holds and then breaks off, so
                               // the rest is not sent even after a release. A value at or past the
                               // body's end has no effect.
                               if (shared->stall_after && offset >= *shared->stall_after) {
                                 hold(std::nullopt);
                                 return false;
                               }
                               size_t n = b.size() - offset;
                               if (shared->stall_after)
                                 n = std::min(n, *shared->stall_after - offset);
                               if (shared->piece_pause.count() > 0) {
                                 // A piece of 0 counts as 1, since writing nothing would make no
                                 // progress. The pause comes before the write, so the first piece
                                 // is delayed too.
                                 n = std::min(n, std::max<size_t>(shared->piece, 1));
                                 if (!hold(shared->piece_pause)) return false;
                               }
                               return sink.write(b.data() + offset, n);
                             });
  }
};

HttpsFixture::HttpsFixture() : HttpsFixture(Options{}) {}

HttpsFixture::HttpsFixture(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = options;
  if (options.tls) {
    const CertFiles& certs = options.certs ? *options.certs : process_test_certificates();
    s.ca = certs.ca_cert;
    s.server = std::make_unique<ListeningServer<httplib::SSLServer>>(certs.server_cert.c_str(),
                                                                     certs.server_key.c_str());
  } else {
    s.server = std::make_unique<ListeningServer<httplib::Server>>();
  }
  // An SSL server is invalid when its certificate or key did not load.
  if (!s.server->is_valid()) throw std::runtime_error("fixture server could not start");
  if (options.tls) {
    SSL_CTX_set_alpn_select_cb(static_cast<httplib::SSLServer&>(*s.server).ssl_context(),
                               &State::select_protocol, state_.get());
  }
  // The library takes ownership of the queue.
  s.server->new_task_queue = [] { return new WorkerPerConnection(); };
  s.server->set_keep_alive_timeout(2);
  s.server->set_tcp_nodelay(true);
  s.server->set_keep_alive_max_count(1000);
  s.server->set_payload_max_length(64u << 20);

  // A plain pointer, because State owns the server that stores these handlers: a shared_ptr in
  // them would form a cycle and keep State alive forever. It stays valid because the destructor
  // joins the listener before letting go of State.
  State* raw = state_.get();
  auto plain = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->serve(req, res, req.body);
  };
  auto with_body = [raw](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    // Read every body raw, multipart ones included, so tests see the bytes as sent: the server
    // library parses multipart bodies itself unless the request looks like something else.
    auto& headers = const_cast<httplib::Headers&>(req.headers);
    std::optional<std::string> content_type;
    if (auto it = headers.find("Content-Type"); it != headers.end()) {
      content_type = it->second;
      it->second = "application/octet-stream";
    }
    std::string body;
    reader([&](const char* data, size_t len) {
      body.append(data, len);
      return true;
    });
    // Put back before serve() copies the headers, so the record shows the type the client sent.
    if (content_type) headers.find("Content-Type")->second = *content_type;
    raw->serve(req, res, std::move(body));
  };
  // The library matches every path, and route() does the real lookup, so tests can change routes
  // while the server runs.
  const std::string any = "(.*)";
  s.server->Get(any, plain);
  s.server->Options(any, plain);
  s.server->Post(any, httplib::Server::HandlerWithContentReader(with_body));
  s.server->Put(any, httplib::Server::HandlerWithContentReader(with_body));
  s.server->Patch(any, httplib::Server::HandlerWithContentReader(with_body));
  s.server->Delete(any, httplib::Server::HandlerWithContentReader(with_body));

  if (options.port == 0) {
    s.port = s.server->bind_to_any_port("127.0.0.1");
  } else {
    s.port = s.server->bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  if (s.port <= 0) throw std::runtime_error("fixture server could not bind");
  ::listen(listening_socket(*s.server, options.tls), 1024);
  s.listener = std::thread([raw] { raw->server->listen_after_bind(); });
  // Gives the accept loop up to about 1 s (500 times 2 ms) to start; running out of time is not an
  // error.
  for (int i = 0; i < 500 && !s.server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

HttpsFixture::~HttpsFixture() {
  {
    // Must precede stop(): shutdown joins the workers, and one held in a stall would not finish
    // without this flag and the wake-up below.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->server->stop();
  if (state_->listener.joinable()) state_->listener.join();
}

int HttpsFixture::port() const { return state_->port; }

std::string HttpsFixture::base_url() const {
  return std::string(state_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(state_->port);
}

std::filesystem::path HttpsFixture::ca_file() const { return state_->ca; }

void HttpsFixture::on(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, Handler([reply](const RecordedRequest&) { return reply; }));
}

// Replaces the route's earlier handlers and restarts its count in one locked step, so no request
// sees a mix of old and new. An empty list makes the route answer 404.
void HttpsFixture::on_sequence(const std::string& method, const std::string& path,
                               std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& list = state_->routes[method + " " + path];
  list.clear();
  for (auto& r : replies) {
    list.push_back([r](const RecordedRequest&) { return r; });
  }
  state_->sequence_pos[method + " " + path] = 0;
}

void HttpsFixture::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A list of one: route() repeats the last entry, so this handler answers every request to the
  // route.
  state_->routes[method + " " + path] = {std::move(handler)};
  state_->sequence_pos[method + " " + path] = 0;
}

void HttpsFixture::set_rate(uint64_t bytes_per_second) { state_->rate = bytes_per_second; }

void HttpsFixture::serve_file(const std::string& path, std::string content,
                              std::string content_type) {
  // Shared, so that copying the handler for a request does not copy the content.
  auto data = std::make_shared<std::string>(std::move(content));
  on("GET", path, Handler([data, content_type](const RecordedRequest& req) {
       auto range = req.header("Range");
       // Only the part asked for is copied (benchmarks serve archives of hundreds of MB).
       if (!range || range->rfind("bytes=", 0) != 0) return Reply::text(200, *data, content_type);
       std::string spec = range->substr(6);
       size_t dash = spec.find('-');
       const uint64_t total = data->size();
       uint64_t first = 0, last = total == 0 ? 0 : total - 1;
       // Several ranges in one header are not supported and get a 416.
       bool ok = dash != std::string::npos && spec.find(',') == std::string::npos;
       try {
         // A suffix range counts from the end: for 1000 bytes, "-200" gives 800 to 999. A suffix
         // of the whole size or more starts at 0, and "-0" starts at 1000, which is refused below.
         if (ok && dash == 0) {
           uint64_t n = std::stoull(spec.substr(1));
           first = n >= total ? 0 : total - n;
         } else if (ok) {
           // An open end keeps the last byte and a too large end is cut to it: for 1000 bytes,
           // "500-" and "500-5000" both give 500 to 999.
           first = std::stoull(spec.substr(0, dash));
           if (dash + 1 < spec.size())
             last = std::min<uint64_t>(std::stoull(spec.substr(dash + 1)), last);
         }
       } catch (...) {
         // stoull throws on text without a leading number and on overflow; both end in a 416.
         ok = false;
       }
       // Empty content refuses every byte range, since first >= 0 holds for any start.
       if (!ok || first >= total || first > last) {
         Reply bad = Reply::text(416, "", content_type);
         bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
         return bad;
       }
       // Both ends are inclusive, hence the + 1: "0-99" sends 100 bytes.
       Reply part = Reply::text(206, data->substr(first, last - first + 1), content_type);
       part.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(last) + "/" +
                                                      std::to_string(total));
       return part;
     }));
}

std::vector<RecordedRequest> HttpsFixture::requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->records;
}

std::vector<RecordedRequest> HttpsFixture::requests(std::string_view method,
                                                    std::string_view path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const auto& r : state_->records) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

size_t HttpsFixture::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

bool HttpsFixture::wait_for(std::string_view method, std::string_view path, size_t n,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  // Counts afresh on each wake-up, so requests recorded before the call count too, back to the
  // last clear_requests(). Returns false if `n` is not reached in time.
  return state_->cv.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& r : state_->records) {
      if (r.method == method && r.path == path) ++c;
    }
    return c >= n;
  });
}

std::vector<std::string> HttpsFixture::offered_protocols() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->offered_protocols;
}

void HttpsFixture::clear_requests() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Routes, sequence positions and recorded protocols stay as they are.
  state_->records.clear();
}

// Also cuts short the delays and piece pauses running now, since they wait in the same hold().
// Replies that start to wait later are not affected.
void HttpsFixture::release_stalls() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->release_generation;
  }
  state_->cv.notify_all();
}

}  // namespace veltrin::testing
