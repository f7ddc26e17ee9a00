#include "download/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/builtin.h"
#include "core/data_dir.h"
#include "core/io_error.h"
#include "core/text.h"
#include "core/worker_group.h"
#include "core/write_back.h"
#include "download/download_file.h"
#include "download/download_internal.h"
#include "download/file_ops.h"
#include "net/http_failure.h"
#include "net/install_client.h"
#include "platform/disk_room.h"
#include "security/digest.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxKeptErrors = 8;
constexpr size_t kRead = size_t{1024} * 1024;
constexpr int kFileAttempts = 3;
constexpr auto kFilePause = std::chrono::milliseconds(150);
constexpr int kJsonAttempts = 4;
constexpr auto kJsonPause = std::chrono::milliseconds(300);
constexpr uint64_t kPresentWithoutDigest = 33;
constexpr size_t kWriteBlock = size_t{64} * 1024;
constexpr std::string_view kCannotWrite = "Не удалось записать скачанный файл";

std::string bad_sha1_sentence(std::string_view address) {
  return "Файл с сервера " + address_host(address) +
         " скачался повреждённым: контрольная сумма SHA-1 не совпала. Попробуй ещё раз.";
}

// What the settling pass found at a job's target.
enum : char {
  kSettled = 0,  // in place: nothing to fetch
  kFetch = 1,    // to fetch; something is at the target (or it could not be looked at)
  kAbsent = 2,   // to fetch; nothing at all is at the target
};

// One verified download (`download_verified_sha1`) and how it runs. Lives on the caller's stack.
struct Sha1Download {
  const HttpClient& client;
  std::string_view address;
  const fs::path& target;
  const std::optional<std::string>& sha1;  // as the document gives it
  std::optional<uint64_t> size;
  std::optional<uint64_t> max_size;
  BlockWriter& writer;  // the caller's (a batch worker's) block
  // The room for `size` was found already (the batch checks its sum): no attempt asks again.
  bool room_checked = false;
  // Nothing is at the target, no other job writes it, and its folder was just made: the first
  // attempt need not look again.
  bool known_absent = false;
  // The room the batch holds for this file, which its body takes over; none outside a batch.
  ReservedFile* reserved = nullptr;
};

Result<uint64_t> run_sha1_download(const Sha1Download& file);

// What names a target's temporary file (`part_path`): the target less its extension, so targets
// that differ only there share it.
std::string_view temp_key(const fs::path& target) {
  const std::string_view p = target.native();
  const size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "." || name == "..") return p;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return p;
  return p.substr(0, p.size() - (name.size() - dot));
}

// Serialises jobs whose temporary files coincide (the same target twice, or targets that differ
// only in their extension), so two workers never write one "part" file at once.
class TempFileGate {
 public:
  // Called once before the workers start, with the jobs they will run.
  // Only the hashes of the names are kept for the whole list (a batch may hold 150,000 jobs); the
  // names are worked out again for the few jobs whose hashes meet.
  void collect(const std::vector<DownloadJob>& jobs, const std::vector<char>& pending) {
    std::vector<std::pair<size_t, size_t>> keyed;  // (hash of the temporary file's name, job)
    keyed.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (pending[i])
        keyed.emplace_back(std::hash<std::string_view>{}(temp_key(jobs[i].target)), i);
    }
    std::sort(keyed.begin(), keyed.end());
    for (size_t a = 0, b = 0; a < keyed.size(); a = b) {
      for (b = a + 1; b < keyed.size() && keyed[b].first == keyed[a].first;) ++b;
      if (b - a == 1) continue;
      std::unordered_map<std::string, int> seen;
      for (size_t k = a; k < b; ++k) {
        std::string tmp = part_path(jobs[keyed[k].second].target).native();
        if (++seen[tmp] == 2) shared_.insert(std::move(tmp));
      }
    }
  }
  // False for every job when no two jobs share a temporary file (the usual batch).
  bool any() const { return !shared_.empty(); }
  bool needed(const std::string& tmp) const { return shared_.count(tmp) != 0; }
  void enter(const std::string& tmp) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return busy_.count(tmp) == 0; });
    busy_.insert(tmp);
  }
  void leave(const std::string& tmp) {
    {
      std::lock_guard lock(mu_);
      busy_.erase(tmp);
    }
    cv_.notify_all();
  }

 private:
  std::unordered_set<std::string> shared_;  // fixed by `collect` before the workers start
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;  // guarded by mu_
};

// What one batch shares with its workers; lives on the caller's stack.
struct BatchDownloadShared {
  BatchDownloadShared(ProgressSink& progress_in, uint64_t total_in, MonoTime start_in,
                      TempFileGate& gate_in)
      : progress(progress_in), total(total_in), start(start_in), gate(gate_in) {}

  ProgressSink& progress;
  uint64_t total;
  const HttpClient* client = nullptr;  // set before the workers start
  MonoTime start;
  TempFileGate& gate;
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> finished{0};
  std::mutex errors_mu;
  std::vector<Error> errors;  // guarded by errors_mu; at most 8
  // Set once 8 files failed every attempt: workers start no further file.
  std::atomic<bool> given_up{false};
  // The room the batch found for the files it has still to open, in blocks of `block` bytes.
  ReserveShare reserve;
  uint64_t block = 1;
};

// The first step of every download: a target that is already the wanted file stays.
// One open serves the type test, the size and the digest (a second look-up of the name costs
// as much as the hash of a small asset). A name that is no regular file (a folder, a pipe, a
// link, which is not followed) is not in place; opening without blocking keeps a pipe from
// stalling the check. `block`: the caller's read block, or none to take one from the shared
// pool. `absent` is set when nothing at all is at the target.
bool target_in_place(const fs::path& target, const std::optional<std::string>& expected,
                     std::vector<unsigned char>* block = nullptr, bool* absent = nullptr) {
  Result<UniqueFd> in = open_fd(target, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!in && in.error().os_code == ENOENT) {
    if (absent) *absent = true;
    return false;
  }
  if (!in && in.error().os_code == ELOOP) return false;  // a link
  if (!in) {  // without a digest an unreadable file still counts by its size
    const std::optional<uint64_t> size = expected ? std::nullopt : regular_file_size(target);
    return size && *size >= kPresentWithoutDigest;
  }
  struct stat st;
  if (::fstat(in->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (expected)
    return (block ? sha1_fd_hex(in->get(), *block) : sha1_fd_hex(in->get())) == expected;
  return uint64_t(st.st_size) >= kPresentWithoutDigest;
}

// Settles, before any request, every job whose target is already in place: one thread per core
// takes the next job from a shared counter, so checking thousands of present files costs one
// hash pass spread over all cores (the workers would leave most cores idle while 128 of them
// wait for the few read blocks). Such jobs finish here, adding 0 bytes; `pending` keeps the
// others for the workers. The helpers start at once, so the check runs beside the batch's
// set-up (client, folders), which it does not need; the caller joins in with `finish`.
class SettlePass {
 public:
  SettlePass(const std::vector<DownloadJob>& jobs, std::vector<char>& pending,
             BatchDownloadShared& shared, std::stop_token stop)
      : jobs_(jobs), pending_(pending), shared_(shared), stop_(std::move(stop)) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (size_t t = 1; t < std::min(cores, jobs.size()); ++t)
      if (!helpers_.start([this] { run(); })) break;  // fewer helpers check the same jobs
  }
  // Abandoned (the batch failed before its workers): the helpers stop after their current file.
  ~SettlePass() {
    next_ = jobs_.size();
    helpers_.join();
  }
  SettlePass(const SettlePass&) = delete;
  SettlePass& operator=(const SettlePass&) = delete;

  // Checks the rest on the calling thread too; returns once every job was checked.
  void finish() {
    run();
    helpers_.join();
  }

 private:
  void run() {
    std::vector<unsigned char> block;
    for (size_t i = next_++; i < jobs_.size() && !stop_.stop_requested(); i = next_++) {
      const Result<std::optional<std::string>> sha1 =
          checked_digest(jobs_[i].sha1, 40, jobs_[i].target.filename().string(), jobs_[i].url);
      if (!sha1) continue;  // a malformed digest fails in its worker
      bool absent = false;
      if (!target_in_place(jobs_[i].target, *sha1, &block, &absent)) {
        if (absent) pending_[i] = kAbsent;
        continue;
      }
      pending_[i] = kSettled;
      file_kept(jobs_[i].target);
      const uint64_t f = ++shared_.finished;
      shared_.progress.files(f, shared_.total, shared_.bytes.load(), shared_.start);
    }
  }
  const std::vector<DownloadJob>& jobs_;
  std::vector<char>& pending_;
  BatchDownloadShared& shared_;
  const std::stop_token stop_;  // a batch called off leaves the rest unchecked
  std::atomic<size_t> next_{0};
  WorkerGroup helpers_{"проверку файлов"};
};

// A batch's first step, shared by `download_many` and `files_in_place`: what its workers will
// share, every job still to fetch, and the settling pass already running over the jobs.
struct BatchStart {
  BatchStart(const std::vector<DownloadJob>& jobs, ProgressSink& progress, std::stop_token stop)
      : shared(progress, jobs.size(), mono_now(), gate),
        pending(jobs.size(), kFetch),
        settle(jobs, pending, shared, std::move(stop)) {}

  TempFileGate gate;
  BatchDownloadShared shared;
  std::vector<char> pending;
  SettlePass settle;  // last: it stops before the rest goes
};

void download_list_worker(BatchDownloadShared& shared, const DownloadJob* jobs, const char* pending,
                          size_t count) {
  BlockWriter writer(kWriteBlock);
  for (size_t i = 0; i < count; ++i) {
    if (shared.client->stop_requested()) return;  // called off: no further file starts
    if (!pending[i]) continue;
    // The batch fails with the failures it holds: more would only hold the player longer.
    if (shared.given_up) return;
    const DownloadJob& job = jobs[i];
    // The temporary file's name is only worked out when some jobs share one.
    const std::string tmp = shared.gate.any() ? part_path(job.target).native() : std::string();
    const bool gated = !tmp.empty() && shared.gate.needed(tmp);
    if (gated) shared.gate.enter(tmp);
    ReservedFile reserved{&shared.reserve, block_cost(job.size.value_or(0), shared.block),
                          shared.block};
    Result<uint64_t> got = run_sha1_download({.client = *shared.client,
                                              .address = job.url,
                                              .target = job.target,
                                              .sha1 = job.sha1,
                                              .size = job.size,
                                              .max_size = std::nullopt,
                                              .writer = writer,
                                              .room_checked = true,
                                              .known_absent = pending[i] == kAbsent && !gated,
                                              .reserved = &reserved});
    if (gated) shared.gate.leave(tmp);
    // A file that never opened gives its room back.
    if (reserved.bytes != 0) shared.reserve.release(reserved.bytes);
    if (got) {
      shared.bytes += *got;
    } else if (!job.optional || is_full_disk(got.error())) {
      // A full disk fails every file after it too: the batch ends with it.
      std::lock_guard lock(shared.errors_mu);
      if (shared.errors.size() < kMaxKeptErrors) shared.errors.push_back(got.error());
      if (shared.errors.size() >= kMaxKeptErrors || is_full_disk(got.error()))
        shared.given_up = true;
    }
    const uint64_t f = ++shared.finished;
    shared.progress.files(f, shared.total, shared.bytes.load(), shared.start);
  }
}

// The folders a batch makes for its targets: every one missing, found before anything is made,
// so the room check counts them; made parents first; and, when the batch fails, removed again
// while empty (deepest first), so a failed batch leaves no tree of empty folders behind.
class BatchFolders {
 public:
  // Notes the missing folders above `target`; each folder is looked at once per batch.
  void need(const fs::path& target) {
    for (fs::path dir = target.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (!looked_.insert(dir.native()).second) return;
      std::error_code ec;  // set for a folder that is not there too
      const fs::file_status found = fs::symlink_status(dir, ec);
      if (!ec && fs::exists(found)) return;
      missing_.insert(dir.native());  // one that cannot be looked at fails to be made
    }
  }
  uint64_t count() const { return missing_.size(); }

  Status make() {
    for (const std::string& dir : missing_) {  // in order: a parent sorts before its children
      std::error_code ec;
      if (fs::create_directory(dir, ec)) made_.push_back(dir);
      if (ec) {
        remove_empty();
        return file_failure(kCannotWrite, os_error(ec), dir);
      }
    }
    return ok_status();
  }
  void remove_empty() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);  // a folder that holds anything stays
    }
    made_.clear();
  }

 private:
  std::unordered_set<std::string> looked_;
  std::set<std::string> missing_;
  std::vector<std::string> made_;
};

// Before any folder is made or request sent: the files the jobs still to fetch make (each its
// declared size in whole blocks, at least one) and the folders they need (a block each) must fit
// where the first of them goes, with what other writers hold (platform/disk_room.h); `reserve`
// then holds that room for them. Notes those folders in `folders`.
Status check_batch_room(const std::vector<DownloadJob>& jobs, const std::vector<char>& pending,
                        BatchFolders& folders, ReserveShare& reserve, uint64_t& block) {
  const auto first =
      std::find_if(pending.begin(), pending.end(), [](char p) { return p != kSettled; });
  if (first == pending.end()) return ok_status();
  DiskRoom room(download_folder(jobs[size_t(first - pending.begin())].target));
  uint64_t files = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (pending[i] == kSettled) continue;
    room.add_file(jobs[i].size.value_or(0));
    ++files;
    folders.need(jobs[i].target);
  }
  room.add_entries(files, folders.count());
  block = room.block();
  return reserve_room(room, kDownloadRoomWords, reserve);
}

}  // namespace

BatchPlan plan_batch(size_t jobs) {
  BatchPlan plan;
  if (jobs == 0) return plan;
  plan.workers = std::min<size_t>(jobs <= 150 ? 24 : jobs <= 800 ? 64 : 128, jobs);
  plan.slice = (jobs + plan.workers - 1) / plan.workers;
  plan.threads = (jobs + plan.slice - 1) / plan.slice;
  return plan;
}

Result<HttpClient::Ptr> build_batch_client(std::stop_token stop) {
  // Each worker sends one request at a time over a connection of its own, so HTTP/2 would carry
  // a single stream per connection: nothing to multiplex, only its framing and smaller TLS
  // records. From a server offering both, 3,600 asset files came 9 % sooner over HTTP/1.1, for
  // 8 % less CPU.
  return build_install_client({.connect_timeout = std::chrono::seconds(8),
                               .redirect_limit = 5,
                               .idle_connection_timeout = std::chrono::seconds(40),
                               .max_idle_connections = 128,
                               .http2 = false},
                              std::move(stop));
}

Status download_many(std::vector<DownloadJob> jobs, ProgressSink& progress, std::stop_token stop) {
  if (jobs.empty()) return ok_status();
  progress.begin();
  BatchStart batch(jobs, progress, stop);
  BatchDownloadShared& shared = batch.shared;
  std::vector<char>& pending = batch.pending;
  TempFileGate& gate = batch.gate;
  SettlePass& settle = batch.settle;

  Result<HttpClient::Ptr> client = build_batch_client(std::move(stop));
  if (!client) return make_error(client.error().message, client.error().detail);
  shared.client = client->get();

  settle.finish();
  BatchFolders folders;
  if (Status room = check_batch_room(jobs, pending, folders, shared.reserve, shared.block); !room)
    return room;
  if (Status made = folders.make(); !made) return made;
  shared.reserve.release(folders.count() * shared.block);  // made: the disk counts them now
  const BatchPlan plan = plan_batch(jobs.size());
  gate.collect(jobs, pending);
  Status started = ok_status();
  {
    WorkerGroup workers("загрузку");
    for (size_t from = 0; from < jobs.size() && started; from += plan.slice) {
      const size_t count = std::min(plan.slice, jobs.size() - from);
      // A slice whose jobs were all settled above has nothing left to do.
      const char* left = pending.data() + from;
      if (std::all_of(left, left + count, [](char p) { return p == kSettled; })) continue;
      // When a thread cannot be made, the slices already started finish and the batch fails.
      started = workers.start([&shared, &jobs, &pending, from, count] {
        download_list_worker(shared, jobs.data() + from, pending.data() + from, count);
      });
    }
    workers.join();
  }
  if (started && shared.errors.empty()) return ok_status();
  folders.remove_empty();
  if (!started) return started;
  std::string detail;
  for (const Error& e : shared.errors) {
    if (!detail.empty()) detail += "\n";
    detail += e.detail.empty() ? e.message : e.detail;
  }
  return make_error(
      "Не скачалось " + std::to_string(shared.errors.size()) + ": " + shared.errors.front().message,
      std::move(detail));
}

bool files_in_place(const std::vector<DownloadJob>& jobs, const std::stop_token& stop) {
  NoProgress unshown;
  BatchStart batch(jobs, unshown, stop);
  batch.settle.finish();
  if (stop.stop_requested()) return false;
  return std::all_of(batch.pending.begin(), batch.pending.end(),
                     [](char p) { return p == kSettled; });
}

Result<uint64_t> download_verified_sha1(const HttpClient& client, std::string_view address,
                                        const fs::path& target,
                                        const std::optional<std::string>& sha1,
                                        std::optional<uint64_t> size,
                                        std::optional<uint64_t> max_size) {
  BlockWriter writer(kWriteBlock);
  return run_sha1_download({.client = client,
                            .address = address,
                            .target = target,
                            .sha1 = sha1,
                            .size = size,
                            .max_size = max_size,
                            .writer = writer});
}

namespace {

// One attempt of `download_verified_sha1`: 0 bytes when the target was in place.
Result<uint64_t> fetch_sha1_once(const Sha1Download& file,
                                 const std::optional<std::string>& expected, bool skip_looks) {
  const fs::path& target = file.target;
  const std::string_view address = file.address;
  bool absent = skip_looks;
  if (!skip_looks && target_in_place(target, expected, nullptr, &absent)) {
    file_kept(target);
    return uint64_t{0};
  }
  if (expected && !absent && regular_file_size(target)) remove_quietly(target);
  if (!skip_looks && target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return file_failure(kCannotWrite, os_error(ec), target.parent_path());
  }
  if (file.size && !file.room_checked) {
    if (Status room = check_download_room(target, *file.size); !room) return room.error();
  }
  // The pieces of the body (one TLS record each, at most 16 KiB) are gathered into the worker's
  // block and written a block at a time: a fraction of the write calls, for a block per worker.
  // The digest is taken of the bytes as they are written, which is the digest of the file they
  // make, without reading it back.
  std::optional<DigestStream::Kind> digest;
  if (expected) digest = DigestStream::Kind::sha1;
  BodyFile body(file.writer, digest);
  if (file.reserved) body.reserved(*file.reserved);
  const std::optional<uint64_t> cap = file.size ? std::nullopt : file.max_size;
  if (cap) body.limit(*cap, body_too_large(address, *cap));
  Status refused = ok_status();
  const HeadCheck accept = [&](const HttpReplyHead& head) {
    if (head.status < 200 || head.status > 299) {
      refused = status_failure(address, head.status, head.url);
      return kRefuseBody;
    }
    if (std::optional<Error> e =
            announced_length_refusal(address, head.content_length, file.size, cap)) {
      refused = *std::move(e);
      return kRefuseBody;
    }
    return take_body(file.size);
  };
  const fs::path tmp = part_path(target);
  Result<bool> got = stream_body(file.client, HttpRequest::get(std::string(address)), address, tmp,
                                 body, &target, accept);
  if (!got) return got.error();
  if (!*got) return refused.error();
  if (digest) {
    const std::optional<std::string> found = body.digest_hex();
    if (found != expected) {
      remove_quietly(tmp);
      return make_error(bad_sha1_sentence(address),
                        std::string(address) + ": SHA-1 не совпал: " + found.value_or("?") +
                            " вместо " + *expected);
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return file_failure(kCannotWrite, os_error(ec), target);
  return body.written();
}

Result<uint64_t> run_sha1_download(const Sha1Download& file) {
  Result<std::optional<std::string>> expected =
      checked_digest(file.sha1, 40, file.target.filename().string(), file.address);
  if (!expected) return expected.error();
  // A folder or link standing where the file goes is no file: it goes before the first look.
  if (!file.known_absent) {
    if (Status way = clear_file_name(file.target); !way) return way.error();
  }
  return with_retries(kFileAttempts, kFilePause, file.client.options().stop, [&](int attempt) {
    Result<uint64_t> got = fetch_sha1_once(file, *expected, attempt == 1 && file.known_absent);
    if (!got && regular_file_size(file.target) == 0u) remove_quietly(file.target);
    return got;
  });
}

}  // namespace

std::string malformed_digest_sentence(std::string_view file_name) {
  return "Файл " + std::string(file_name) +
         " не проверить: в его описании неверная контрольная сумма. Напиши администрации.";
}

Result<std::optional<std::string>> checked_digest(const std::optional<std::string>& text,
                                                  size_t length, std::string_view file_name,
                                                  std::string_view what) {
  if (!text || trim_ws(*text).empty()) return std::optional<std::string>();
  std::optional<std::string> hex = normalize_hex_digest(*text, length);
  if (hex) return hex;
  return make_error(malformed_digest_sentence(file_name),
                    std::string(what) + ": malformed digest \"" + *text + "\"");
}

Result<json> get_json(const HttpClient& client, std::string_view address,
                      const JsonFetchLimits& limits) {
  HttpRequest request = HttpRequest::get(std::string(address));
  request.max_body_bytes = limits.max_body_bytes;
  request.total_timeout = limits.total_timeout;
  Result<HttpReply> sent =
      with_retries(kJsonAttempts, kJsonPause, client.options().stop, [&](int) -> Result<HttpReply> {
        HttpResult<HttpReply> reply = client.send(request);
        if (!reply) return request_failure(address, reply.error());
        if (reply->status < 200 || reply->status > 299)
          return status_failure(address, reply->status, reply->url);
        return std::move(reply).value();
      });
  if (!sent) return sent.error();
  // A reply that arrived but cannot be read or decoded is final: no further attempt.
  if (sent->body_error) return request_failure(address, *sent->body_error);
  auto value = read_json_document(sent->body);
  if (!value && value.error().kind == JsonReadError::Kind::kTooLarge) {
    return too_large_failure(address, "reply with " + value.error().what);
  }
  if (!value) {
    return make_error(
        "Сервер " + address_host(address) +
            " прислал ответ, который не удалось прочитать. Попробуй ещё раз.",
        std::string(address) + ": error decoding response body: " + value.error().what);
  }
  return std::move(value).value();
}

}  // namespace veltrin
