#include "download/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/data_dir.h"
#include "core/io_error.h"
#include "core/launcher_log.h"
#include "core/text.h"
#include "core/worker_group.h"
#include "core/write_back.h"
#include "download/download_internal.h"
#include "download/file_ops.h"
#include "net/http_failure.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

// The detail of the error that refuses a download whose server announces another size than the
// caller expects: this prefix, then the server's size in decimal.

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

// The length a streamed reply must have: the caller's when it gives one, else the announced one,
// else unknown.
std::optional<uint64_t> stream_total(const HttpReplyHead& head,
                                     std::optional<uint64_t> expected_size) {
  return expected_size ? expected_size : head.content_length;
}

// How far each range's part file is written, for a reader that follows the download (the
// SHA-256 of the joined file is taken from the parts as they arrive). Indexed by range index.
struct PartWatch {
  explicit PartWatch(size_t parts) : written(parts), attempts(parts), done(parts) {}

  std::vector<std::atomic<uint64_t>> written;   // bytes the current attempt has in the file
  std::vector<std::atomic<unsigned>> attempts;  // attempts started; a new one rewrites the file
  std::vector<std::atomic<bool>> done;          // complete, by the last attempt started
  std::atomic<bool> over{false};                // every worker has ended
  std::mutex mu;                                // pairs with cv; guards nothing else
  std::condition_variable cv;

  void notify() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
};

// What one parallel download shares with its workers; lives on the caller's stack.
struct ChunkDownloadShared {
  ChunkDownloadShared(std::string address_in, const HttpClient& client_in,
                      ProgressSink& progress_in, uint64_t total_in, MonoTime start_in)
      : address(std::move(address_in)),
        client(client_in),
        progress(progress_in),
        total(total_in),
        start(start_in) {}

  std::string address;
  const HttpClient& client;
  ProgressSink& progress;
  uint64_t total = 0;
  MonoTime start;
  std::atomic<uint64_t> downloaded{0};   // bytes held in part files, reused parts included
  std::atomic<uint64_t> transferred{0};  // bytes received over the network; never decreases
  std::mutex errors_mu;
  std::vector<Error> errors;   // guarded by errors_mu: each worker's final error
  PartWatch* watch = nullptr;  // set when someone follows the parts
};

// The announced length judged by `announced_length_refusal`; the fetch notes a size other than
// the one the caller knows.
Status server_size_check(FileFetch& fetch, std::optional<uint64_t> server_total,
                         std::optional<uint64_t> expected_size) {
  std::optional<Error> refused =
      announced_length_refusal(fetch.address, server_total, expected_size, fetch.max_size);
  if (!refused) return ok_status();
  if (expected_size) fetch.server_size = server_total;
  return *std::move(refused);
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

// Removes the part files of `plan` and their key.
void remove_parts(const fs::path& dest, const std::vector<ChunkRange>& plan) {
  for (const ChunkRange& r : plan) remove_quietly(part_path(dest, r.index));
  remove_quietly(key_path(dest));
}

void prepare_part_reuse(const fs::path& dest, const std::vector<ChunkRange>& plan,
                        const std::string& key) {
  // A key file longer than the key cannot match it and is never read whole.
  const Result<std::string> found = read_file_capped(key_path(dest), key.size());
  if (found && *found == key) return;
  remove_parts(dest, plan);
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
    Result<UniqueFd> in = open_fd(part_path(dest_, plan_[i].index), O_RDONLY);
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
            ::pread(in->get(), buf.data(), std::min<uint64_t>(buf.size(), ready - pos), off_t(pos));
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
  WorkerGroup thread_{"загрузку"};
};

// Joins the part files in order into dest's "part" file and renames it into place, reporting
// the bytes joined to `progress` (when given). The parts are deleted once all are copied and the
// follower, if any, has read them.
bool join_parts(const fs::path& dest, const std::vector<ChunkRange>& plan,
                std::optional<PartsFollower>& follower, std::optional<std::string>* sha256_out,
                ProgressSink* progress) {
  const fs::path tmp = part_path(dest);
  Result<UniqueFd> out = create_scratch_file(tmp);
  if (!out) return false;
  const uint64_t total = plan.empty() ? 0 : plan.back().end + 1;
  if (progress) progress->begin();
  for (const ChunkRange& r : plan) {
    Result<UniqueFd> in = open_fd(part_path(dest, r.index), O_RDONLY);
    if (!in || !copy_to_end(in->get(), out->get())) return false;
    if (progress) progress->step(r.end + 1, total);
  }
  file_complete(out->get(), dest);
  if (!out->close()) return false;
  if (follower) *sha256_out = follower->result();
  for (const ChunkRange& r : plan) remove_quietly(part_path(dest, r.index));
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) {
    if (sha256_out) sha256_out->reset();
    return false;
  }
  return true;
}

// Streams `request`'s body into dest's "part" file and renames it into place once whole;
// `accept` judges the head. False when the head was refused.
Result<bool> stream_into_place(FileFetch& fetch, const HttpRequest& request,
                               const HeadCheck& accept) {
  BlockWriter writer(kStreamRead);
  uint64_t total = 0;
  uint64_t count = 0;
  MonoTime start{};
  Status room = ok_status();
  const HeadCheck timed = [&](const HttpReplyHead& head) {
    const HeadVerdict verdict = accept(head);
    if (verdict.taken && verdict.length) {
      room = check_download_room(fetch.dest, *verdict.length);
      if (!room) return kRefuseBody;
    }
    if (verdict.taken) {
      total = verdict.length.value_or(0);  // the progress shows no total for an unknown one
      start = mono_now();
    }
    return verdict;
  };
  std::optional<DigestStream::Kind> digest;
  if (fetch.sha256_out) digest = DigestStream::Kind::sha256;
  BodyFile file(writer, digest, [&](size_t n) {
    count += n;
    fetch.progress.bytes(count, total, count, start);
  });
  if (fetch.max_size) file.limit(*fetch.max_size, body_too_large(fetch.address, *fetch.max_size));
  const fs::path tmp = part_path(fetch.dest);
  Result<bool> got =
      stream_body(fetch.client, request, fetch.address, tmp, file, &fetch.dest, timed);
  if (got && !*got && !room) return room.error();
  if (!got || !*got) return got;
  std::error_code ec;
  fs::rename(tmp, fetch.dest, ec);
  if (ec)
    return make_error(error_with_context("Не удалось сохранить скачанный файл", os_error(ec)));
  if (fetch.sha256_out) *fetch.sha256_out = file.digest_hex();
  return true;
}

// One plain GET streamed into place; no `begin` of its own.
Status download_single_checked(FileFetch& fetch, std::optional<uint64_t> expected_size) {
  if (fetch.sha256_out) fetch.sha256_out->reset();
  bool html = false;
  Status sized = ok_status();
  int status = 0;
  std::string answered_by;
  const HeadCheck accept = [&](const HttpReplyHead& head) {
    if (is_html(head)) {
      html = true;
      return kRefuseBody;
    }
    if (head.status < 200 || head.status > 299) {
      status = head.status;
      answered_by = head.url;
      return kRefuseBody;
    }
    sized = server_size_check(fetch, head.content_length, expected_size);
    if (!sized) return kRefuseBody;
    return take_body(stream_total(head, expected_size));
  };
  Result<bool> got = stream_into_place(fetch, HttpRequest::get(std::string(fetch.address)), accept);
  if (!got) return got.error();
  if (*got) return ok_status();
  if (html) return make_error(std::string(kHtmlPage));
  if (!sized) return sized;
  return status_failure(fetch.address, status, answered_by);
}

// One attempt at one range into its part file.
Status fetch_chunk(ChunkDownloadShared& shared, const HttpRequest& request,
                   const fs::path& part_file, const ChunkRange& range, BlockWriter& writer) {
  const uint64_t length = range.end - range.start + 1;
  PartWatch* const watch = shared.watch;
  if (watch) {
    // Before the file is created again: a follower that read the last try's bytes sees this.
    ++watch->attempts[range.index];
    watch->written[range.index] = 0;
    watch->notify();
  }
  uint64_t count = 0;
  BodyFile file(writer, std::nullopt, [&](size_t n) {
    count += n;
    if (watch) {
      watch->written[range.index] = count;
      watch->notify();
    }
    const uint64_t done = shared.downloaded += n;
    const uint64_t moved = shared.transferred += n;
    shared.progress.bytes(done, shared.total, moved, shared.start);
  });
  std::string refused;
  const HeadCheck accept = [&](const HttpReplyHead& head) {
    if (head.status != 206) {
      refused = "сервер не отдал кусок: HTTP " + http_status_text(head.status);
      return kRefuseBody;
    }
    // Bytes of another range would be written as this one's.
    const std::optional<std::string> named = visible_header(head, "Content-Range");
    if (!named || !content_range_names(*named, range.start, range.end, shared.total)) {
      refused = "сервер отдал не тот кусок: " + named.value_or("без Content-Range");
      return kRefuseBody;
    }
    return take_body(length);
  };
  Result<bool> got =
      stream_body(shared.client, request, shared.address, part_file, file, nullptr, accept);
  Status result = !got ? Status(got.error()) : *got ? ok_status() : Status(make_error(refused));
  if (!result) shared.downloaded -= count;
  return result;
}

void part_complete(ChunkDownloadShared& shared, const ChunkRange& range) {
  if (!shared.watch) return;
  shared.watch->done[range.index] = true;
  shared.watch->notify();
}

// Fetches one range into `part_file`, up to 4 attempts; a final failure goes to shared.errors.
void download_chunk_worker(ChunkDownloadShared& shared, const fs::path& part_file,
                           const ChunkRange& range) {
  const uint64_t length = range.end - range.start + 1;
  if (regular_file_size(part_file) == length) {
    shared.downloaded += length;
    part_complete(shared, range);
    return;
  }
  const HttpRequest request = HttpRequest::get(shared.address).range(range.start, range.end);
  BlockWriter writer(kChunkRead);
  Status fetched =
      with_retries(kChunkAttempts, kChunkPause, shared.client.options().stop,
                   [&](int) { return fetch_chunk(shared, request, part_file, range, writer); });
  if (fetched) {
    part_complete(shared, range);
    return;
  }
  std::lock_guard lock(shared.errors_mu);
  shared.errors.push_back(std::move(fetched.error()));
}

// Starts the follower of the parts when the caller wants the digest; none when it cannot run.
void follow_parts(FileFetch& fetch, const std::vector<ChunkRange>& plan,
                  ChunkDownloadShared& shared, std::optional<PartWatch>& watch,
                  std::optional<PartsFollower>& follower) {
  if (!fetch.sha256_out) return;
  watch.emplace(plan.size());
  follower.emplace(fetch.dest, plan, *watch);
  if (follower->start()) {
    shared.watch = &*watch;
  } else {
    follower.reset();
  }
}

// Runs one worker per range; the error of a worker that could not be started.
Status run_chunk_workers(ChunkDownloadShared& shared, const fs::path& dest,
                         const std::vector<ChunkRange>& plan) {
  Status started = ok_status();
  WorkerGroup workers("загрузку");
  for (const ChunkRange& r : plan) {
    started = workers.start(
        [&shared, &dest, r] { download_chunk_worker(shared, part_path(dest, r.index), r); });
    if (!started) break;  // the ranges already started finish; their parts stay for next time
  }
  workers.join();
  return started;
}

Status run_parallel(FileFetch& fetch, uint64_t total) {
  const fs::path& dest = fetch.dest;
  const std::vector<ChunkRange> plan = plan_chunks(total);
  prepare_part_reuse(dest, plan, reuse_key(fetch.address, total, fetch.parts_key));

  ChunkDownloadShared shared(std::string(fetch.address), fetch.client, fetch.progress, total,
                             mono_now());
  std::optional<PartWatch> watch;
  std::optional<PartsFollower> follower;
  follow_parts(fetch, plan, shared, watch, follower);
  Status started = run_chunk_workers(shared, dest, plan);
  if (shared.watch) {
    watch->over = true;
    watch->notify();
  }
  // Worker errors and join failures only decide the fallback to one stream.
  if (started && shared.errors.empty() &&
      join_parts(dest, plan, follower, fetch.sha256_out, fetch.join_progress)) {
    remove_quietly(key_path(dest));
    return ok_status();
  }
  follower.reset();
  // A full disk: the parts are worth less than the room, and one stream would meet it again.
  if (const auto full = std::find_if(shared.errors.begin(), shared.errors.end(), is_full_disk);
      full != shared.errors.end()) {
    remove_parts(dest, plan);
    return *full;
  }
  Status result = started ? download_single_checked(fetch, total) : started;
  if (result || is_full_disk(result.error())) {
    // The file is whole, or the disk is full: its part files are only junk beside it now.
    remove_parts(dest, plan);
    remove_quietly(part_path(dest));
  }
  // The key only vouches for part files; with none left it would be a stray file.
  const bool parts_left = std::any_of(plan.begin(), plan.end(), [&](const ChunkRange& r) {
    return regular_file_size(part_path(dest, r.index)).has_value();
  });
  if (!parts_left) remove_quietly(key_path(dest));
  return result;
}

// What the one-byte probe found when its reply was not streamed into place.
struct ProbeFinding {
  enum class Road { kHtml, kRanged, kWhole, kStatus } road = Road::kStatus;
  std::optional<uint64_t> range_total;
  Status sized = ok_status();  // a server naming another size than the expected one fails it
  int status = 0;
  std::string answered_by;  // the address that sent `status`
};

// The probe asks for one byte; a server that ignores the range sends the whole file in this
// very reply, which is then streamed into place.
Result<bool> probe_reply(FileFetch& fetch, ProbeFinding& found) {
  using Road = ProbeFinding::Road;
  const HeadCheck accept = [&](const HttpReplyHead& head) {
    if (is_html(head)) {
      found.road = Road::kHtml;
      return kRefuseBody;
    }
    if (head.status == 206) {
      found.road = Road::kRanged;
      found.range_total = content_range_total(head);
      found.sized = server_size_check(fetch, found.range_total, fetch.expected_size);
      return kRefuseBody;
    }
    if (head.status >= 200 && head.status <= 299) {
      found.road = Road::kWhole;
      found.sized = server_size_check(fetch, head.content_length, fetch.expected_size);
      if (!found.sized) return kRefuseBody;
      return take_body(stream_total(head, fetch.expected_size));
    }
    found.status = head.status;
    found.answered_by = head.url;
    return kRefuseBody;
  };
  return stream_into_place(fetch, HttpRequest::get(std::string(fetch.address)).range(0, 0), accept);
}

Status make_download_folder(const fs::path& dest) {
  if (!dest.has_parent_path()) return ok_status();
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec)
    return file_failure("Не удалось создать папку для загрузки", os_error(ec), dest.parent_path());
  return ok_status();
}

}  // namespace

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

Status fetch_file(FileFetch& fetch) {
  if (fetch.sha256_out) fetch.sha256_out->reset();
  if (fetch.expected_size && regular_file_size(fetch.dest) == fetch.expected_size)
    return ok_status();
  if (Status made = make_download_folder(fetch.dest); !made) return made;
  fetch.progress.begin();

  ProbeFinding found;
  Result<bool> got = probe_reply(fetch, found);
  if (!got) return got.error();
  if (*got) return ok_status();
  if (!found.sized) return found.sized;
  switch (found.road) {
    case ProbeFinding::Road::kHtml:
      return make_error(std::string(kHtmlPage));
    case ProbeFinding::Road::kRanged:
      if (found.range_total && *found.range_total > kParallelAbove) {
        const uint64_t total = *found.range_total;
        if (Status room = check_download_room(fetch.dest, total, 2); !room) return room;
        return run_parallel(fetch, total);
      }
      return download_single_checked(fetch,
                                     found.range_total ? found.range_total : fetch.expected_size);
    case ProbeFinding::Road::kWhole:  // refused only for its size
    case ProbeFinding::Road::kStatus:
      break;
  }
  return status_failure(fetch.address, found.status, found.answered_by);
}

Status download_file(const HttpClient& client, std::string_view address, const fs::path& dest,
                     ProgressSink& progress, std::optional<uint64_t> expected_size,
                     std::string_view expected_digest, std::optional<std::string>* sha256_out) {
  FileFetch fetch{client, address, dest, progress, expected_size, expected_digest, sha256_out, {}};
  return fetch_file(fetch);
}

}  // namespace veltrin
