// One fetch-and-verify for a file the launcher runs or unpacks (pack archive, Java runtime,
// Forge installer, agent): the download, its size and digest checks, the removal of a file that
// fails them, and the failure worded in the caller's sentences. Blocks the calling thread; any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/progress.h"
#include "core/result.h"
#include "net/http_client.h"

namespace veltrin {

// What the file must be. Digests are lower-case hex, compared as given; with both, SHA-256
// decides.
struct ExpectedFile {
  std::optional<uint64_t> size = std::nullopt;  // none: unknown (0 is a size)
  std::optional<std::string> sha256;
  std::optional<std::string> sha1;
  std::string parts_key;  // keys the reuse of the engine's part files (download_file.h)
  // With no size: the most the file may be, for a file small by nature (a longer body, or a
  // server announcing one, fails with the too-large sentence before the request for its bytes);
  // none: bounded by the free space only.
  std::optional<uint64_t> max_size = std::nullopt;
};

// Whether the file at `path` has the expected digest; false without one, or when unreadable.
bool file_matches(const std::filesystem::path& path, const ExpectedFile& expected);

// How the file is fetched.
enum class FetchRoad {
  kEngine,             // download_file: a probe, then ranged parts or one stream
  kRetried,            // plain GETs, up to 3 attempts (download_verified_sha1 without a digest)
  kEngineThenRetried,  // the engine; after its failure the file goes and plain GETs follow
  // A file already having the expected SHA-1 is kept, read once. Else the engine fetches it (a
  // failure of the engine only removes the file); then `download_verified_sha1` with that SHA-1
  // keeps a file that has it and fetches any other again by plain GETs, whose failure is the error.
  kEngineThenSha1,
};

// The caller's sentences for a download that failed or brought another file.
struct VerifyWords {
  std::string fetch_prefix;  // before the sentence of a failed download
  // The sentence for a file of another size than the expected one (a server announcing one
  // included), given the size found. Unset: the size only tells the engine what to expect.
  std::function<std::string(uint64_t found)> size;
  std::string digest;  // the sentence for another digest
  // Unless empty, the log's detail for another digest: this, the digest found (or
  // "(не прочитан)") and "вместо" the expected one.
  std::string digest_detail;
};

struct VerifyOptions {
  FetchRoad road = FetchRoad::kEngine;
  ProgressSink* progress = nullptr;  // the download's (the engine roads); none: nothing shown
  // Begun when the engine joins a ranged download's parts, and when a digest is checked; steps
  // as the parts are joined and as the file is read.
  ProgressSink* check_progress = nullptr;
  VerifyWords words;
};

// Downloads `url` into `dest` and checks the file against `expected`; a file that fails a check
// is deleted. A road that found the disk full (or no room) ends there: no later road follows. The
// SHA-256 the engine took while writing stands for the file's when it has one, and so does the
// SHA-1 the road `kEngineThenSha1` checked, so the file is not read again.
Status download_verified(const HttpClient& client, std::string_view url,
                         const std::filesystem::path& dest, const ExpectedFile& expected,
                         const VerifyOptions& options);

}  // namespace veltrin
