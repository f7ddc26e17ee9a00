#include "download/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/data_dir.h"
#include "core/io_error.h"
#include "core/text.h"
#include "download/file_ops.h"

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
std::optional<std::string> other_size(std::optional<uint64_t> server_total,
                                      uint64_t expected_size) {
  if (expected_size == 0 || !server_total || *server_total == expected_size) return std::nullopt;
  return "Файл скачался не полностью: " + std::to_string(*server_total) + " из " +
         std::to_string(expected_size) + " байт. Попробуй ещё раз.";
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

// Joins the part files in order into dest's "part" file and renames it into place.
bool join_parts(const fs::path& dest, const std::vector<ChunkRange>& plan) {
  const fs::path tmp = part_path(dest);
  FileHandle out(tmp, kCreateFlags);
  if (!out) return false;
  std::vector<char> buf(kStreamRead);
  for (const ChunkRange& r : plan) {
    const fs::path part = part_path(dest, r.index);
    FileHandle in(part, O_RDONLY);
    if (!in) return false;
    for (;;) {
      ssize_t n = read_some(in.fd(), buf.data(), buf.size());
      if (n < 0) return false;
      if (n == 0) break;
      if (!write_all(out.fd(), buf.data(), size_t(n))) return false;
    }
    remove_quietly(part);
  }
  if (!out.close()) return false;
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  return !ec;
}

Status run_parallel(const HttpClient& client, std::string_view address, const fs::path& dest,
                    ProgressSink& progress, uint64_t total, std::string_view expected_digest) {
  const std::vector<ChunkRange> plan = plan_chunks(total);
  prepare_part_reuse(dest, plan, reuse_key(address, total, expected_digest));

  ChunkDownloadShared shared(std::string(address), client, progress, total, mono_now());
  {
    std::vector<std::thread> workers;
    workers.reserve(plan.size());
    for (const ChunkRange& r : plan)
      workers.emplace_back(
          [&shared, &dest, r] { download_chunk_worker(shared, part_path(dest, r.index), r); });
    for (auto& w : workers) w.join();
  }
  // Worker errors and join failures only decide the fallback to one stream.
  if (shared.errors.empty() && join_parts(dest, plan)) {
    remove_quietly(key_path(dest));
    return ok_status();
  }
  Status fallback = download_single_checked(client, address, dest, progress, total);
  // The key only vouches for part files; with none left it would be a stray file.
  const bool parts_left = std::any_of(plan.begin(), plan.end(), [&](const ChunkRange& r) {
    return regular_file_size(part_path(dest, r.index)).has_value();
  });
  if (!parts_left) remove_quietly(key_path(dest));
  return fallback;
}

}  // namespace

Result<HttpClient::Ptr> build_http_client() {
  HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(15);
  o.read_timeout = std::chrono::seconds(30);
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

std::optional<uint64_t> content_range_total(const HttpReplyHead& reply) {
  std::optional<std::string> v = visible_header(reply, "Content-Range");
  if (!v) return std::nullopt;
  return parse_content_range_total(*v);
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

PartFileStream::PartFileStream(ProgressSink& progress, const fs::path& dest, uint64_t total)
    : progress_(progress), dest_(dest), tmp_(part_path(dest)), total_(total) {}

PartFileStream::~PartFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool PartFileStream::begin() {
  fd_ = ::open(tmp_.c_str(), kCreateFlags | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error_ = errno_text(errno);
    return false;
  }
  writer_.emplace(kStreamRead);
  start_ = mono_now();
  return true;
}

void PartFileStream::written(size_t n) {
  count_ += n;
  progress_.bytes(count_, total_, count_, start_);
}

bool PartFileStream::flush() {
  if (writer_->flush(fd_, [this](size_t n) { written(n); })) return true;
  error_ = errno_text(errno);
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
  if (writer_->feed(fd_, chunk, [this](size_t n) { written(n); })) return true;
  error_ = errno_text(errno);
  return false;
}

Status PartFileStream::finish(const std::optional<HttpError>& body_error) {
  // A write error or an overlong body stopped the body: its text is the one that counts.
  if (!error_.empty()) return make_error(error_);
  if (body_error) return make_error(body_error->text, body_error->debug);
  if (!flush()) return make_error(error_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return make_error(errno_text(errno));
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
  return ok_status();
}

// ---------------------------------------------------------------------------------------------

Status download_file(const HttpClient& client, std::string_view address, const fs::path& dest,
                     ProgressSink& progress, uint64_t expected_size,
                     std::string_view expected_digest) {
  if (expected_size != 0 && regular_file_size(dest) == expected_size) return ok_status();
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return make_error(IoError::from_error_code(ec).system_text());
  }
  progress.begin();

  // The probe asks for one byte; a server that ignores the range sends the whole file in this
  // very reply, which is then streamed into place.
  enum class Road { kHtml, kRanged, kWhole, kStatus } road = Road::kStatus;
  std::optional<uint64_t> range_total;
  std::optional<std::string> size_error;
  std::optional<PartFileStream> stream;
  std::string status_text;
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
      stream.emplace(progress, dest, stream_total(head, expected_size));
      return stream->begin();
    }
    status_text = http_status_text(head.status);
    return false;
  };
  const HttpClient::BodySink sink = [&](std::string_view chunk) { return stream->feed(chunk); };
  auto sent = client.stream(HttpRequest::get(std::string(address)).range(0, 0), on_head, sink);
  if (!sent) return make_error(send_failure(sent.error()), sent.error().text);

  if (size_error) return make_error(*size_error);
  switch (road) {
    case Road::kHtml:
      return make_error(std::string(kHtmlPage));
    case Road::kRanged:
      if (range_total && *range_total > kParallelAbove)
        return run_parallel(client, address, dest, progress, *range_total, expected_digest);
      return download_single_checked(client, address, dest, progress,
                                     range_total.value_or(expected_size));
    case Road::kWhole:
      if (!stream->error().empty()) return make_error(stream->error());
      return stream->finish(sent->body_error);
    case Road::kStatus:
      break;
  }
  return make_error("Архив: HTTP " + status_text);
}

Status download_single_checked(const HttpClient& client, std::string_view address,
                               const fs::path& dest, ProgressSink& progress,
                               uint64_t expected_size) {
  bool html = false;
  std::optional<std::string> size_error;
  std::optional<PartFileStream> stream;
  std::string status_text;
  const HttpClient::HeadHandler on_head = [&](const HttpReplyHead& head) {
    if (is_html(head)) {
      html = true;
      return false;
    }
    if (head.status < 200 || head.status > 299) {
      status_text = http_status_text(head.status);
      return false;
    }
    size_error = other_size(head.content_length, expected_size);
    if (size_error) return false;
    stream.emplace(progress, dest, stream_total(head, expected_size));
    return stream->begin();
  };
  const HttpClient::BodySink sink = [&](std::string_view chunk) { return stream->feed(chunk); };
  auto sent = client.stream(HttpRequest::get(std::string(address)), on_head, sink);
  if (!sent) return make_error(send_failure(sent.error()), sent.error().text);
  if (html) return make_error(std::string(kHtmlPage));
  if (size_error) return make_error(*size_error);
  if (!stream) return make_error("Архив: HTTP " + status_text);
  if (!stream->error().empty()) return make_error(stream->error());
  return stream->finish(sent->body_error);
}

void download_chunk_worker(ChunkDownloadShared& shared, const fs::path& part_file,
                           const ChunkRange& range) {
  const uint64_t length = range.end - range.start + 1;
  if (regular_file_size(part_file) == length) {
    shared.downloaded += length;
    return;
  }
  const HttpRequest request = HttpRequest::get(shared.address).range(range.start, range.end);
  BlockWriter writer(kChunkRead);
  std::string error;
  for (int attempt = 1; attempt <= kChunkAttempts; ++attempt) {
    uint64_t count = 0;
    writer.discard();
    std::optional<FileHandle> out;
    std::string local_error;
    const auto written = [&](size_t n) {
      count += n;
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
    if (error.empty()) return;
    shared.downloaded -= count;
    pause_for(kChunkPause * attempt);
  }
  std::lock_guard lock(shared.errors_mu);
  shared.errors.push_back(error);
}

}  // namespace veltrin
