#include "download/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/data_dir.h"
#include "core/io_error.h"
#include "core/text.h"
#include "core/worker_group.h"
#include "core/write_back.h"
#include "download/file_ops.h"
#include "net/http_failure.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kParallelAbove = 8ull * 1024 * 1024;
constexpr uint64_t kSixPartsUpTo = 512ull * 1024 * 1024;
constexpr size_t kStreamRead = size_t{1024} * 1024;
constexpr size_t kChunkRead = size_t{256} * 1024;
constexpr int kChunkAttempts = 4;
constexpr auto kChunkPause = std::chrono::milliseconds(200);

constexpr std::string_view kHtmlPage =
    "Google Диск отдал страницу вместо архива. Файл должен быть доступен по ссылке.";

// A header value as text only when it is visible ASCII (blanks and tabs allowed).
std::optional<std::string> visible_header(const HttpReplyHead& head, std::string_view name) {
  std::optional<std::string> v = head.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return v;
}

bool is_html(const HttpReplyHead& head) {
  return visible_header(head, "Content-Type").value_or("").find("text/html") != std::string::npos;
}

// The length a streamed reply must have: the caller's when it gives one, else the announced one
// when known and not 0 (else none, 0).
uint64_t stream_total(const HttpReplyHead& head, uint64_t expected_size) {
  if (expected_size != 0) return expected_size;
  return head.content_length ? *head.content_length : 0;
}

// When the caller knows the size, a server naming another one is refused before anything is
// written: the bytes could not become the file the caller asked for.
std::optional<Error> other_size(std::optional<uint64_t> server_total, uint64_t expected_size) {
  if (expected_size == 0 || !server_total || *server_total == expected_size) return std::nullopt;
  return make_error("Файл скачался не полностью: " + std::to_string(*server_total) + " из " +
                        std::to_string(expected_size) + " байт. Попробуй ещё раз.",
                    std::string(kServerSizeDetail) + std::to_string(*server_total));
}

// A decimal number of digits only, without overflow.
std::optional<uint64_t> plain_number(std::string_view t) {
  if (t.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string send_failure(const HttpError& e) { return e.debug.empty() ? e.text : e.debug; }

// Part files are reused only for the download they were made for: the key file beside them
// names its address, total and expected digest. A different key (or none) discards them.
fs::path key_path(const fs::path& dest) {
  fs::path p = part_path(dest);
  p += "-key";
  return p;
}

std::string reuse_key(std::string_view address, uint64_t total, std::string_view digest) {
  return std::string(address) + "\n" + std::to_string(total) + "\n" + ascii_lower(trim_ws(digest)) +
         "\n";
}

void prepare_part_reuse(const fs::path& dest, const std::vector<ChunkRange>& plan,
                        const std::string& key) {
  if (read_small_file(key_path(dest)) == key) return;
  for (const ChunkRange& r : plan) remove_quietly(part_path(dest, r.index));
  if (!write_small_file(key_path(dest), key)) remove_quietly(key_path(dest));
}

// The SHA-256 of the joined file, taken on a thread of its own from the part files in order while
// they are written: the first part as its worker writes it, each later one once complete. So
// most of the hashing overlaps the download and the join, and the file is never read back.
// A part counts only once its worker reports it complete with the very attempt whose bytes were
// read: an attempt that wrote the whole range and then failed (a byte too many, a broken
// connection) is followed by another whose bytes are the ones joined. Gives up (no digest, so
// the caller reads the file) when a part it read was rewritten or never completes.
class PartsFollower {
 public:
  PartsFollower(const fs::path& dest, const std::vector<ChunkRange>& plan, PartWatch& watch)
      : dest_(dest), plan_(plan), watch_(watch) {}
  ~PartsFollower() {
    stop_ = true;
    watch_.notify();
    thread_.join();
  }
  PartsFollower(const PartsFollower&) = delete;
  PartsFollower& operator=(const PartsFollower&) = delete;

  // False when no thread could be made for it: the download then goes on without a digest.
  bool start() {
    return thread_.start([this] { run(); }).ok();
  }

  // Waits for the digest; none when it gave up.
  std::optional<std::string> result() {
    thread_.join();
    return result_;
  }

 private:
  // Waits until part i has bytes past `pos`, is complete, or can no longer complete.
  void wait_for(size_t i, uint64_t pos) {
    std::unique_lock lock(watch_.mu);
    watch_.cv.wait(
        lock, [&] { return stop_ || watch_.done[i] || watch_.over || watch_.written[i] > pos; });
  }

  // Waits until the attempt `attempt` of part i has ended; true when it completed the part.
  bool completed_by(size_t i, unsigned attempt) {
    std::unique_lock lock(watch_.mu);
    watch_.cv.wait(lock, [&] {
      return stop_ || watch_.done[i] || watch_.over || watch_.attempts[i] != attempt;
    });
    return !stop_ && watch_.done[i] && watch_.attempts[i] == attempt;
  }

  bool follow(size_t i, std::vector<char>& buf, Sha256Stream& digest) {
    const uint64_t length = plan_[i].end - plan_[i].start + 1;
    wait_for(i, 0);
    if (stop_ || !(watch_.done[i] || watch_.written[i] > 0)) return false;
    const unsigned attempt = watch_.attempts[i];
    FileHandle in(part_path(dest_, plan_[i].index), O_RDONLY);
    if (!in) return false;
    uint64_t pos = 0;
    while (pos < length) {
      wait_for(i, pos);
      if (stop_) return false;
      const bool done = watch_.done[i];
      if (!done && watch_.over) return false;
      const uint64_t ready = done ? length : watch_.written[i].load();
      while (pos < ready) {
        const ssize_t n =
            ::pread(in.fd(), buf.data(), std::min<uint64_t>(buf.size(), ready - pos), off_t(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        digest.update(std::string_view(buf.data(), size_t(n)));
        pos += uint64_t(n);
      }
      if (watch_.attempts[i] != attempt) return false;  // the bytes read may be a dropped try's
    }
    return completed_by(i, attempt);
  }

  void run() {
    std::vector<char> buf(kStreamRead);
    Sha256Stream digest;
    for (size_t i = 0; i < plan_.size(); ++i)
      if (!follow(i, buf, digest)) return;
    result_ = digest.final_hex();
  }

  const fs::path& dest_;
  const std::vector<ChunkRange>& plan_;
  PartWatch& watch_;
  std::atomic<bool> stop_{false};
  std::optional<std::string> result_;  // written by the thread, read after it was joined
  WorkerGroup thread_;
};

// Joins the part files in order into dest's "part" file and renames it into place. The parts
// are deleted once all are copied and the follower, if any, has read them.
bool join_parts(const fs::path& dest, const std::vector<ChunkRange>& plan,
                std::optional<PartsFollower>& follower, std::string* sha256_out) {
  const fs::path tmp = part_path(dest);
  FileHandle out(tmp, kCreateFlags);
  if (!out) return false;
  for (const ChunkRange& r : plan) {
    FileHandle in(part_path(dest, r.index), O_RDONLY);
    if (!in || !copy_to_end(in.fd(), out.fd())) return false;
  }
  file_complete(out.fd(), dest);
  if (!out.close()) return false;
  if (follower) *sha256_out = follower->result().value_or("");
  for (const ChunkRange& r : plan) remove_quietly(part_path(dest, r.index));
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) {
    if (sha256_out) sha256_out->clear();
    return false;
  }
  return true;
}

Status run_parallel(const HttpClient& client, std::string_view address, const fs::path& dest,
                    ProgressSink& progress, uint64_t total, std::string_view expected_digest,
                    std::string* sha256_out) {
  const std::vector<ChunkRange> plan = plan_chunks(total);
  prepare_part_reuse(dest, plan, reuse_key(address, total, expected_digest));

  ChunkDownloadShared shared(std::string(address), client, progress, total, mono_now());
  std::optional<PartWatch> watch;
  std::optional<PartsFollower> follower;
  if (sha256_out) {
    watch.emplace(plan.size());
    follower.emplace(dest, plan, *watch);
    if (follower->start()) {
      shared.watch = &*watch;
    } else {
      follower.reset();
    }
  }
  Status started = ok_status();
  {
    WorkerGroup workers;
    for (const ChunkRange& r : plan) {
      started = workers.start(
          [&shared, &dest, r] { download_chunk_worker(shared, part_path(dest, r.index), r); });
      if (!started) break;  // the ranges already started finish; their parts stay for next time
    }
    workers.join();
  }
  if (shared.watch) {
    watch->over = true;
    watch->notify();
  }
  // Worker errors and join failures only decide the fallback to one stream.
  if (started && shared.errors.empty() && join_parts(dest, plan, follower, sha256_out)) {
    remove_quietly(key_path(dest));
    return ok_status();
  }
  follower.reset();
  Status result = started
                      ? download_single_checked(client, address, dest, progress, total, sha256_out)
                      : started;
  // The key only vouches for part files; with none left it would be a stray file.
  const bool parts_left = std::any_of(plan.begin(), plan.end(), [&](const ChunkRange& r) {
    return regular_file_size(part_path(dest, r.index)).has_value();
  });
  if (!parts_left) remove_quietly(key_path(dest));
  return result;
}

}  // namespace

Result<HttpClient::Ptr> build_http_client() {
  HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(15);
  o.read_timeout = std::chrono::seconds(30);
  o.low_speed_limit = kLowSpeedLimit;
  o.low_speed_time = clock_timeout(kLowSpeedTime);
  o.redirects = RedirectPolicy::https_only(10);
  o.idle_connection_timeout = std::chrono::seconds(50);
  o.max_idle_connections = 64;
  o.tcp_keepalive_idle = std::chrono::seconds(20);
  o.tcp_nodelay = true;
  auto built = HttpClient::build(std::move(o));
  if (!built) return make_error(built.error().text, built.error().debug);
  return std::move(built.value());
}

fs::path part_path(const fs::path& dest, std::optional<unsigned> index) {
  fs::path p = dest;
  std::string ext = "part";
  if (index) ext += std::to_string(*index);
  p.replace_extension(ext);
  return p;
}

std::optional<uint64_t> parse_content_range_total(std::string_view v) {
  size_t slash = v.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view t = v.substr(slash + 1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  return plain_number(t);
}

std::optional<uint64_t> content_range_total(const HttpReplyHead& reply) {
  std::optional<std::string> v = visible_header(reply, "Content-Range");
  if (!v) return std::nullopt;
  return parse_content_range_total(*v);
}

bool content_range_names(std::string_view value, uint64_t first, uint64_t last, uint64_t total) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || !ascii_iequals(value.substr(0, kUnit.size()), kUnit))
    return false;
  value.remove_prefix(kUnit.size());
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  const std::string_view length = value.substr(slash + 1);
  return plain_number(value.substr(0, dash)) == first &&
         plain_number(value.substr(dash + 1, slash - dash - 1)) == last &&
         (length == "*" || plain_number(length) == total);
}

std::vector<ChunkRange> plan_chunks(uint64_t total) {
  const uint64_t n = total <= kSixPartsUpTo ? 6 : 8;
  const uint64_t size = total / n + (total % n != 0);
  std::vector<ChunkRange> plan;
  for (uint64_t i = 0; i < n && i * size < total; ++i)
    plan.push_back({unsigned(i), i * size, std::min((i + 1) * size - 1, total - 1)});
  return plan;
}

// ---------------------------------------------------------------------------------------------

PartFileStream::PartFileStream(ProgressSink& progress, const fs::path& dest, uint64_t total,
                               std::string* sha256_out)
    : progress_(progress),
      dest_(dest),
      tmp_(part_path(dest)),
      total_(total),
      sha256_out_(sha256_out) {}

PartFileStream::~PartFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool PartFileStream::begin() {
  fd_ = ::open(tmp_.c_str(), kCreateFlags | O_CLOEXEC, 0666);
  if (fd_ < 0) return write_failed(errno);
  writer_.emplace(kStreamRead);
  if (sha256_out_) digest_.emplace();
  start_ = mono_now();
  return true;
}

void PartFileStream::written(size_t n) {
  count_ += n;
  progress_.bytes(count_, total_, count_, start_);
}

bool PartFileStream::flush() {
  if (writer_->flush(fd_, [this](size_t n) { written(n); })) return true;
  return write_failed(errno);
}

bool PartFileStream::write_failed(int err) {
  const Error e =
      file_failure("Не удалось записать скачанный файл", IoError::from_errno(err), tmp_);
  error_ = e.message;
  detail_ = e.detail;
  return false;
}

bool PartFileStream::feed(std::string_view chunk) {
  received_ += chunk.size();
  if (total_ != 0 && received_ > total_) {
    // Longer than the file can be: stop before writing past its end, and drop what was written.
    error_ = "Файл скачался не полностью: " + std::to_string(received_) + " из " +
             std::to_string(total_) + " байт. Попробуй ещё раз.";
    ::close(fd_);
    fd_ = -1;
    remove_quietly(tmp_);
    return false;
  }
  if (writer_->feed(fd_, chunk, [this](size_t n) { written(n); })) {
    if (digest_) digest_->update(chunk);
    return true;
  }
  return write_failed(errno);
}

Status PartFileStream::finish(std::string_view address,
                              const std::optional<HttpError>& body_error) {
  // A write error or an overlong body stopped the body: its text is the one that counts.
  if (!error_.empty()) return failure();
  if (body_error) return request_failure(address, *body_error);
  if (!flush()) return failure();
  file_complete(fd_, dest_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    write_failed(errno);
    return failure();
  }
  if (total_ != 0 && count_ != total_) {
    remove_quietly(tmp_);
    return make_error("Файл скачался не полностью: " + std::to_string(count_) + " из " +
                      std::to_string(total_) + " байт. Попробуй ещё раз.");
  }
  std::error_code ec;
  fs::rename(tmp_, dest_, ec);
  if (ec)
    return make_error(
        error_with_context("Не удалось сохранить скачанный файл", IoError::from_error_code(ec)));
  if (digest_) *sha256_out_ = digest_->final_hex().value_or("");
  return ok_status();
}

// ---------------------------------------------------------------------------------------------

Status download_file(const HttpClient& client, std::string_view address, const fs::path& dest,
                     ProgressSink& progress, uint64_t expected_size,
                     std::string_view expected_digest, std::string* sha256_out) {
  if (sha256_out) sha256_out->clear();
  if (expected_size != 0 && regular_file_size(dest) == expected_size) return ok_status();
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec)
      return file_failure("Не удалось создать папку для загрузки", IoError::from_error_code(ec),
                          dest.parent_path());
  }
  progress.begin();

  // The probe asks for one byte; a server that ignores the range sends the whole file in this
  // very reply, which is then streamed into place.
  enum class Road { kHtml, kRanged, kWhole, kStatus } road = Road::kStatus;
  std::optional<uint64_t> range_total;
  std::optional<Error> size_error;
  std::optional<PartFileStream> stream;
  int status = 0;
  const HttpClient::HeadHandler on_head = [&](const HttpReplyHead& head) {
    if (is_html(head)) {
      road = Road::kHtml;
      return false;
    }
    if (head.status == 206) {
      road = Road::kRanged;
      range_total = content_range_total(head);
      size_error = other_size(range_total, expected_size);
      return false;
    }
    if (head.status >= 200 && head.status <= 299) {
      road = Road::kWhole;
      size_error = other_size(head.content_length, expected_size);
      if (size_error) return false;
      stream.emplace(progress, dest, stream_total(head, expected_size), sha256_out);
      return stream->begin();
    }
    status = head.status;
    return false;
  };
  const HttpClient::BodySink sink = [&](std::string_view chunk) { return stream->feed(chunk); };
  auto sent = client.stream(HttpRequest::get(std::string(address)).range(0, 0), on_head, sink);
  if (!sent) return request_failure(address, sent.error());

  if (size_error) return *size_error;
  switch (road) {
    case Road::kHtml:
      return make_error(std::string(kHtmlPage));
    case Road::kRanged:
      if (range_total && *range_total > kParallelAbove)
        return run_parallel(client, address, dest, progress, *range_total, expected_digest,
                            sha256_out);
      return download_single_checked(client, address, dest, progress,
                                     range_total.value_or(expected_size), sha256_out);
    case Road::kWhole:
      if (!stream->error().empty()) return stream->failure();
      return stream->finish(address, sent->body_error);
    case Road::kStatus:
      break;
  }
  return status_failure(address, status);
}

Status download_single_checked(const HttpClient& client, std::string_view address,
                               const fs::path& dest, ProgressSink& progress, uint64_t expected_size,
                               std::string* sha256_out) {
  if (sha256_out) sha256_out->clear();
  bool html = false;
  std::optional<Error> size_error;
  std::optional<PartFileStream> stream;
  int status = 0;
  const HttpClient::HeadHandler on_head = [&](const HttpReplyHead& head) {
    if (is_html(head)) {
      html = true;
      return false;
    }
    if (head.status < 200 || head.status > 299) {
      status = head.status;
      return false;
    }
    size_error = other_size(head.content_length, expected_size);
    if (size_error) return false;
    stream.emplace(progress, dest, stream_total(head, expected_size), sha256_out);
    return stream->begin();
  };
  const HttpClient::BodySink sink = [&](std::string_view chunk) { return stream->feed(chunk); };
  auto sent = client.stream(HttpRequest::get(std::string(address)), on_head, sink);
  if (!sent) return request_failure(address, sent.error());
  if (html) return make_error(std::string(kHtmlPage));
  if (size_error) return *size_error;
  if (!stream) return status_failure(address, status);
  if (!stream->error().empty()) return stream->failure();
  return stream->finish(address, sent->body_error);
}

void download_chunk_worker(ChunkDownloadShared& shared, const fs::path& part_file,
                           const ChunkRange& range) {
  const uint64_t length = range.end - range.start + 1;
  PartWatch* const watch = shared.watch;
  const auto part_done = [&] {
    if (!watch) return;
    watch->done[range.index] = true;
    watch->notify();
  };
  if (regular_file_size(part_file) == length) {
    shared.downloaded += length;
    part_done();
    return;
  }
  const HttpRequest request = HttpRequest::get(shared.address).range(range.start, range.end);
  BlockWriter writer(kChunkRead);
  std::string error;
  for (int attempt = 1; attempt <= kChunkAttempts; ++attempt) {
    uint64_t count = 0;
    writer.discard();
    if (watch) {
      // Before the file is created again: a follower that read the last try's bytes sees this.
      ++watch->attempts[range.index];
      watch->written[range.index] = 0;
      watch->notify();
    }
    std::optional<FileHandle> out;
    std::string local_error;
    const auto written = [&](size_t n) {
      count += n;
      if (watch) {
        watch->written[range.index] = count;
        watch->notify();
      }
      const uint64_t done = shared.downloaded += n;
      const uint64_t moved = shared.transferred += n;
      shared.progress.bytes(done, shared.total, moved, shared.start);
    };
    const auto flush = [&] {
      if (writer.flush(out->fd(), written)) return true;
      local_error = errno_text(errno);
      return false;
    };
    error = [&]() -> std::string {
      const HttpClient::HeadHandler on_head = [&](const HttpReplyHead& head) {
        if (head.status != 206) {
          local_error = "сервер не отдал кусок: HTTP " + http_status_text(head.status);
          return false;
        }
        // Bytes of another range would be written as this one's.
        const std::optional<std::string> named = visible_header(head, "Content-Range");
        if (!named || !content_range_names(*named, range.start, range.end, shared.total)) {
          local_error = "сервер отдал не тот кусок: " + named.value_or("без Content-Range");
          return false;
        }
        out.emplace(part_file, kCreateFlags);
        if (!*out) {
          local_error = errno_text(out->open_errno());
          return false;
        }
        return true;
      };
      uint64_t received = 0;
      const HttpClient::BodySink sink = [&](std::string_view chunk) {
        received += chunk.size();
        if (received > length) {
          local_error = "кусок " + std::to_string(range.start) + " длиннее " +
                        std::to_string(length) + " байт";
          return false;
        }
        if (writer.feed(out->fd(), chunk, written)) return true;
        local_error = errno_text(errno);
        return false;
      };
      auto sent = shared.client.stream(request, on_head, sink);
      if (!sent) return send_failure(sent.error());
      if (received > length) {
        out.reset();
        remove_quietly(part_file);
      }
      if (!local_error.empty()) return local_error;
      if (sent->body_error) return sent->body_error->text;
      if (!flush()) return local_error;
      if (!out->close()) return errno_text(errno);
      if (count == length) return {};
      remove_quietly(part_file);
      return "кусок " + std::to_string(range.start) + " короткий: " + std::to_string(count) +
             " из " + std::to_string(length);
    }();
    if (error.empty()) {
      part_done();
      return;
    }
    shared.downloaded -= count;
    pause_for(kChunkPause * attempt);
  }
  std::lock_guard lock(shared.errors_mu);
  shared.errors.push_back(error);
}

}  // namespace veltrin
