// The single-file download engine: one large file (pack archive, Java runtime, client jar, Forge
// installer) from an address into a destination path, reporting to one progress sink.
//
// A one-byte probe decides the road: a ranged reply naming a total above 8 MiB is fetched as 6
// (up to 512 MiB) or 8 byte ranges by parallel workers, each into a numbered part file, which are
// then joined; anything else is fetched in one stream. Every stream goes to the destination's
// "part" file first and reaches the destination only by rename. Part files of a failed parallel
// attempt are reused by the next one only for the same address, total and expected digest.
//
// All calls block the calling thread; the parallel path starts its workers and joins them all
// before it returns. The install client may be shared by any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/progress.h"
#include "core/result.h"
#include "download/file_ops.h"
#include "net/http_client.h"
#include "security/digest.h"

namespace veltrin {

// One byte range of the parallel plan, both ends inclusive.
struct ChunkRange {
  unsigned index = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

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
  std::vector<std::string> errors;  // guarded by errors_mu: each worker's final error
  PartWatch* watch = nullptr;       // set when someone follows the parts
};

// The detail of the error that refuses a download whose server announces another size than the
// caller expects: this prefix, then the server's size in decimal.
inline constexpr std::string_view kServerSizeDetail = "server size ";

// Every download attempt of the install job (this engine, the batches, the JSON fetch) fails once
// a whole period brought under this many bytes a second; it is then retried like any failed
// attempt. The period is a network time-out of the clock (core/clock.h), so tests shorten it.
inline constexpr uint64_t kLowSpeedLimit = 1024;
inline constexpr std::chrono::seconds kLowSpeedTime{60};

// The install job's client: 15 s connect, 30 s for the reply head and each body read, the
// low-speed limit above, https-only redirects up to 10 requests, 64 idle connections kept 50 s.
// A build failure is the client's own text.
Result<HttpClient::Ptr> build_http_client();

// `expected_digest` (optional, any form) only keys the reuse of part files; the engine never
// checks a digest itself: callers check sizes and digests. A caller that does may pass
// `sha256_out`: it then receives the SHA-256 (lower-case hex) of the file this call put into
// place, taken from the bytes as they were written or joined, so the file need not be read
// again; it is left empty when the file was already in place or no digest could be taken (a
// range whose bytes were read by an attempt that did not complete it), and the caller then
// hashes the file on disk.
Status download_file(const HttpClient& client, std::string_view address,
                     const std::filesystem::path& dest, ProgressSink& progress,
                     uint64_t expected_size, std::string_view expected_digest = {},
                     std::string* sha256_out = nullptr);

// One plain GET streamed into place; no `begin` of its own. `sha256_out` as above.
Status download_single_checked(const HttpClient& client, std::string_view address,
                               const std::filesystem::path& dest, ProgressSink& progress,
                               uint64_t expected_size, std::string* sha256_out = nullptr);

// Streams one accepted reply body into dest's "part" file and renames it into place; with a
// total (not 0) the byte count must match it, and nothing past it is written. Created in a reply's
// head handler, fed from its body sink, finished once the request has returned. With
// `sha256_out`, a successful `finish` stores the SHA-256 of the bytes written there.
class PartFileStream {
 public:
  PartFileStream(ProgressSink& progress, const std::filesystem::path& dest, uint64_t total,
                 std::string* sha256_out = nullptr);
  ~PartFileStream();
  PartFileStream(const PartFileStream&) = delete;
  PartFileStream& operator=(const PartFileStream&) = delete;

  // Creates the "part" file; false (see `error`) when it cannot be created.
  bool begin();
  // Takes the next piece of the body; false (see `error`) when a write failed.
  bool feed(std::string_view chunk);
  // After the request to `address`: `body_error` is the reply's own failure, if any.
  Status finish(std::string_view address, const std::optional<HttpError>& body_error);
  const std::string& error() const { return error_; }
  // `error` as the player's sentence with the log's detail.
  Error failure() const { return make_error(error_, detail_); }

 private:
  bool flush();
  bool write_failed(int err);  // records the sentence for errno `err`; false
  void written(size_t n);

  ProgressSink& progress_;
  std::filesystem::path dest_, tmp_;
  uint64_t total_;
  int fd_ = -1;
  std::optional<BlockWriter> writer_;
  std::string* sha256_out_;
  std::optional<Sha256Stream> digest_;
  uint64_t count_ = 0;     // bytes written
  uint64_t received_ = 0;  // bytes of the body taken, the refused ones included
  MonoTime start_;
  std::string error_;
  std::string detail_;
};

// Fetches one range into `part_file`, up to 4 attempts; a final failure goes to shared.errors.
void download_chunk_worker(ChunkDownloadShared& shared, const std::filesystem::path& part_file,
                           const ChunkRange& range);

// The total after the last "/" of the reply's Content-Range header, when it is a number.
std::optional<uint64_t> content_range_total(const HttpReplyHead& reply);
std::optional<uint64_t> parse_content_range_total(std::string_view header_value);

// Whether a Content-Range value names exactly the bytes first..last (inclusive) of a file of
// `total` bytes: "bytes first-last/total", or "bytes first-last/*" when the server leaves the
// total unsaid.
bool content_range_names(std::string_view value, uint64_t first, uint64_t last, uint64_t total);

// The plan for a total above 8 MiB: 6 ranges up to 512 MiB, else 8, each ceil(total / N) long.
std::vector<ChunkRange> plan_chunks(uint64_t total);

// dest with its extension replaced by "part" (+ the index for a range's part file).
std::filesystem::path part_path(const std::filesystem::path& dest,
                                std::optional<unsigned> index = std::nullopt);

}  // namespace veltrin
