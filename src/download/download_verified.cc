#include "download/download_verified.h"

#include <fcntl.h>

#include <memory>
#include <system_error>

#include "core/write_back.h"
#include "download/batch.h"
#include "download/download_internal.h"
#include "download/file_ops.h"
#include "security/digest.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

constexpr size_t kCheckBlock = size_t{1024} * 1024;

// The digest a file must have: SHA-256 when expected, else SHA-1.
struct WantedDigest {
  DigestStream::Kind kind;
  std::string hex;
};

std::optional<WantedDigest> wanted_digest(const ExpectedFile& expected) {
  if (expected.sha256) return WantedDigest{DigestStream::Kind::sha256, *expected.sha256};
  if (expected.sha1) return WantedDigest{DigestStream::Kind::sha1, *expected.sha1};
  return std::nullopt;
}

// The file's digest read in 1 MiB blocks, each reported to `progress`; none when unreadable.
std::optional<std::string> digest_with_steps(const fs::path& path, DigestStream::Kind kind,
                                             ProgressSink& progress) {
  std::error_code ec;
  const uint64_t length = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  Result<UniqueFd> in = open_fd(path, O_RDONLY);
  if (!in) return std::nullopt;
  DigestStream digest(kind);
  const std::unique_ptr<char[]> block(new char[kCheckBlock]);  // every byte is read first
  uint64_t done = 0;
  for (;;) {
    const ssize_t n = read_some(in->get(), block.get(), kCheckBlock);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digest.update(std::string_view(block.get(), size_t(n)));
    done += uint64_t(n);
    progress.step(done, length);
  }
  return digest.final_hex();
}

std::optional<std::string> file_digest(const fs::path& path, DigestStream::Kind kind,
                                       ProgressSink* progress) {
  if (progress) return digest_with_steps(path, kind, *progress);
  return kind == DigestStream::Kind::sha256 ? sha256_file_hex(path) : sha1_file_hex(path);
}

// The digest of the file a road put into place, when the road knows it without reading the file.
using KnownDigest = std::optional<WantedDigest>;

// The engine's download; a server announcing another size than the expected one is worded by
// the caller's size sentence when it has one.
Status fetch_by_engine(const HttpClient& client, std::string_view url, const fs::path& dest,
                       const ExpectedFile& expected, const VerifyOptions& options,
                       std::optional<std::string>& written_sha256) {
  NoProgress quiet;
  FileFetch fetch{client,
                  url,
                  dest,
                  options.progress ? *options.progress : quiet,
                  expected.size,
                  expected.parts_key,
                  expected.sha256 ? &written_sha256 : nullptr,
                  {}};
  fetch.max_size = expected.max_size;
  // Joining the parts is the first part of the check that follows.
  fetch.join_progress = options.check_progress;
  Status got = fetch_file(fetch);
  if (!got && fetch.server_size && expected.size && options.words.size)
    return make_error(options.words.size(*fetch.server_size));
  return got;
}

// The road `FetchRoad::kEngineThenSha1`; the file then has the expected SHA-1, when there is one.
Result<KnownDigest> fetch_then_settle_sha1(const HttpClient& client, std::string_view url,
                                           const fs::path& dest, const ExpectedFile& expected,
                                           const VerifyOptions& options) {
  if (expected.sha1 && sha1_file_hex(dest) == expected.sha1) {
    // Kept as `download_verified_sha1` would keep it, without reading the file a second time.
    file_kept(dest);
    return KnownDigest(WantedDigest{DigestStream::Kind::sha1, *expected.sha1});
  }
  std::optional<std::string> unused;
  if (Status got = fetch_by_engine(client, url, dest, expected, options, unused); !got) {
    remove_quietly(dest);
    if (is_full_disk(got.error())) return got.error();
  }
  Result<uint64_t> settled =
      download_verified_sha1(client, url, dest, expected.sha1, expected.size, expected.max_size);
  if (!settled) return settled.error();
  if (!expected.sha1) return KnownDigest();
  return KnownDigest(WantedDigest{DigestStream::Kind::sha1, *expected.sha1});
}

Result<KnownDigest> fetch_by_road(const HttpClient& client, std::string_view url,
                                  const fs::path& dest, const ExpectedFile& expected,
                                  const VerifyOptions& options) {
  if (options.road == FetchRoad::kEngineThenSha1) {
    return fetch_then_settle_sha1(client, url, dest, expected, options);
  }
  if (options.road != FetchRoad::kRetried) {
    std::optional<std::string> written_sha256;
    Status got = fetch_by_engine(client, url, dest, expected, options, written_sha256);
    if (got && written_sha256) {
      return KnownDigest(WantedDigest{DigestStream::Kind::sha256, std::move(*written_sha256)});
    }
    if (got) return KnownDigest();
    if (options.road == FetchRoad::kEngine || is_full_disk(got.error())) return got.error();
    remove_quietly(dest);
  }
  Result<uint64_t> again =
      download_verified_sha1(client, url, dest, std::nullopt, expected.size, expected.max_size);
  if (!again) return again.error();
  return KnownDigest();
}

Status check_size(const fs::path& dest, const ExpectedFile& expected, const VerifyWords& words) {
  if (!words.size || !expected.size) return ok_status();
  std::error_code ec;
  const uint64_t length = fs::file_size(dest, ec);
  const uint64_t found = ec ? 0 : length;
  if (found == expected.size) return ok_status();
  remove_quietly(dest);
  return make_error(words.size(found));
}

Status check_digest(const fs::path& dest, const ExpectedFile& expected,
                    const VerifyOptions& options, const KnownDigest& known) {
  const std::optional<WantedDigest> wanted = wanted_digest(expected);
  if (!wanted) return ok_status();
  if (options.check_progress) options.check_progress->begin();
  std::optional<std::string> found;
  if (known && known->kind == wanted->kind) {
    // Taken while the file was written or checked by the road: reading it again would give the
    // same digest.
    found = known->hex;
    std::error_code ec;
    const uint64_t length = fs::file_size(dest, ec);
    if (options.check_progress && !ec) options.check_progress->step(length, length);
  } else {
    found = file_digest(dest, wanted->kind, options.check_progress);
  }
  if (found == wanted->hex) return ok_status();
  remove_quietly(dest);
  std::string detail;
  if (!options.words.digest_detail.empty()) {
    detail = options.words.digest_detail + " " + found.value_or("(не прочитан)") + " вместо " +
             wanted->hex;
  }
  return make_error(options.words.digest, std::move(detail));
}

}  // namespace

bool file_matches(const fs::path& path, const ExpectedFile& expected) {
  const std::optional<WantedDigest> wanted = wanted_digest(expected);
  return wanted && file_digest(path, wanted->kind, nullptr) == wanted->hex;
}

Status download_verified(const HttpClient& client, std::string_view url, const fs::path& dest,
                         const ExpectedFile& expected, const VerifyOptions& options) {
  // A folder or link standing where the file goes is no file: it goes before any road looks.
  if (Status way = clear_file_name(dest); !way) return way;
  Result<KnownDigest> fetched = fetch_by_road(client, url, dest, expected, options);
  if (!fetched) {
    Error failure = std::move(fetched.error());
    failure.message = options.words.fetch_prefix + failure.message;
    return failure;
  }
  if (Status sized = check_size(dest, expected, options.words); !sized) return sized;
  return check_digest(dest, expected, options, *fetched);
}

}  // namespace veltrin
