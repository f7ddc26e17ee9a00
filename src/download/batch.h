// Batch downloads of many small files, each verified by its SHA-1 and moved into place by
// rename, with one progress stage counting finished files; the single verified download they are
// made of; and a small JSON fetch with retries.
//
// All calls block the calling thread. `download_many` first settles the jobs whose targets are
// already in place (one hashing thread per core over a shared queue), then runs 1 to 128 worker
// threads over consecutive slices of the list for the rest and joins them all before it returns;
// jobs that share a target (or its temporary file) are serialised so the result is one verified
// file. Each worker sends one request at a time over a connection of its own (HTTP/1.1) and takes
// the SHA-1 of the bytes as it writes them; a target the settling pass found absent is not looked
// at again before its first request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/progress.h"
#include "core/result.h"
#include "net/http_client.h"

namespace veltrin {

struct DownloadJob {
  std::string url;
  std::filesystem::path target;
  std::optional<std::string> sha1;
  bool optional = false;  // a failure of this job is not an error of the batch
  std::optional<uint64_t> size =
      std::nullopt;  // the size its document declares (0 included), if any
};

// Worker threads for a list of `jobs` files: 24 up to 150, 64 up to 800, 128 above, at most one
// per job; then the slice size and the number of threads that slicing leaves.
struct BatchPlan {
  size_t workers = 0;
  size_t slice = 0;
  size_t threads = 0;
};
BatchPlan plan_batch(size_t jobs);

// The batch client: 8 s connect, 30 s for the reply head and each body read, https-only
// redirects up to 5 requests, 128 idle connections kept 40 s; `stop` as `HttpClientOptions::stop`.
Result<HttpClient::Ptr> build_batch_client(std::stop_token stop = {});

// Every job through `download_verified_sha1` on one batch client; `progress` hears the start and
// every finished file. Before the first request and before any folder is made, the files the jobs
// still to fetch make and the folders missing for them must fit where the first of them goes, by
// the one room rule (platform/disk_room.h: each file its declared size in whole blocks, at least
// one, each folder a block, a margin of 64 MiB, less what bodies being written elsewhere hold; and
// a file each, with a margin of 1,024); that room is then held for the files until each opens, so
// bodies of unknown length beside them leave it free. A failed batch removes the folders it made
// that stay empty. The error names how many files failed (at most 8) and the first failure; once
// 8 files failed every attempt, or one found the disk full, no worker starts another file (those
// running end as usual). A requested `stop` ends the running transfers at once (their temporary
// files stay until the next run writes them again) and starts no further file nor check; the batch
// then fails.
Status download_many(std::vector<DownloadJob> jobs, ProgressSink& progress,
                     std::stop_token stop = {});

// The check `download_many` makes before any request, alone: true when every job's target is
// already its file (one hashing thread per core over a shared queue). Fetches, writes and shows
// nothing; false once `stop` is requested.
bool files_in_place(const std::vector<DownloadJob>& jobs, const std::stop_token& stop = {});

// Up to 3 attempts (a full disk ends them); the bytes written, 0 when the target was already in
// place. Without a digest (`checked_digest`: none given, or blank) a file of at least 33 bytes
// counts as in place; a malformed digest fails at once, before any request. A body must have the
// declared `size` when there is one (a longer one fails its attempt at its first byte too many),
// which must fit with the download margin before the request; else it is written only while it
// leaves the margin free, and at most `max_size` bytes when given (a reply announcing more is
// refused before its body).
Result<uint64_t> download_verified_sha1(const HttpClient& client, std::string_view address,
                                        const std::filesystem::path& target,
                                        const std::optional<std::string>& sha1,
                                        std::optional<uint64_t> size = std::nullopt,
                                        std::optional<uint64_t> max_size = std::nullopt);

// The sentence of a file whose document names a digest that is no well-formed digest: the file
// cannot be checked, so it is not fetched.
std::string malformed_digest_sentence(std::string_view file_name);

// The digest a document or feed gives for the file `file_name`, judged by the one rule every
// download follows (`length` 40 for SHA-1, 64 for SHA-256): none given, or only blanks, is no
// digest; `length` hex digits (`normalize_hex_digest`, security/digest.h) are the digest, in
// lower case; anything else is malformed, a digest that can check nothing: the error
// `malformed_digest_sentence`, with `what` and the text given for the log.
Result<std::optional<std::string>> checked_digest(const std::optional<std::string>& text,
                                                  size_t length, std::string_view file_name,
                                                  std::string_view what);

// The bounds of one `get_json` request: game documents (version manifests and documents, the
// runtime catalogue) are at most a few hundred KB; a longer or slower reply is not one of them.
// Each caller sets the cap of its own document.
struct JsonFetchLimits {
  uint64_t max_body_bytes = 4u << 20;
  std::chrono::milliseconds total_timeout{120'000};  // to the head, and again for the body
};

// Up to 4 attempts for send failures and non-2xx replies; a body that is no JSON, or that is
// too long or too slow, fails at once. A body longer than `max_body_bytes`, or holding more values
// than the reader takes (`kMaxJsonValues`), fails with the too-large sentence of its host.
Result<json> get_json(const HttpClient& client, std::string_view address,
                      const JsonFetchLimits& limits = {});

}  // namespace veltrin
