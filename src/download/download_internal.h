// The inside of the download engines, shared by download_file.cc, batch.cc and
// download_verified.cc (and by tests that plan ranges or name part files): the range plan, the
// Content-Range checks, part file names, the one loop that streams a reply body into a file, the
// one retry loop, and the single-file engine's call with everything it can report.
// Not for areas above download/: they use download_file.h, batch.h and download_verified.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/progress.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "download/file_ops.h"
#include "net/http_client.h"
#include "platform/disk_room.h"
#include "security/digest.h"

namespace veltrin {

// One byte range of the parallel plan, both ends inclusive.
struct ChunkRange {
  unsigned index = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

// The plan for a total above 8 MiB: 6 ranges up to 512 MiB, else 8, each ceil(total / N) long.
std::vector<ChunkRange> plan_chunks(uint64_t total);

// The total after the last "/" of the reply's Content-Range header, when it is a number.
std::optional<uint64_t> content_range_total(const HttpReplyHead& reply);
std::optional<uint64_t> parse_content_range_total(std::string_view header_value);

// Whether a Content-Range value names exactly the bytes first..last (inclusive) of a file of
// `total` bytes: "bytes first-last/total", or "bytes first-last/*" when the server leaves the
// total unsaid.
bool content_range_names(std::string_view value, uint64_t first, uint64_t last, uint64_t total);

// dest with its extension replaced by "part" (+ the index for a range's part file).
std::filesystem::path part_path(const std::filesystem::path& dest,
                                std::optional<unsigned> index = std::nullopt);

// The sentence of a body of another length than the one it must have: `got` bytes (received, or
// announced by the server) against the `expected` ones, worded as too short or as too long.
std::string incomplete_file_sentence(uint64_t got, uint64_t expected);

// Whether a failure is a full disk (or a spent disk quota): what such a download wrote goes, since
// resuming it is worth less than the player's free disk.
bool is_full_disk(const Error& error);

// The folder a download to `dest` goes to ("." for a bare name): where its room is looked at.
std::filesystem::path download_folder(const std::filesystem::path& dest);

// The space a download of `bytes` needs: those bytes and a margin of 64 MiB left free, as an
// extraction keeps (platform/disk_room.h). Checked before the first byte is written whenever the
// size is known.
inline constexpr uint64_t kDownloadMargin = kDiskRoomMargin;
// Fine when `copies` times `bytes` and the margin fit in what the disk (platform/disk_space.h)
// finds free where `dest` goes (or when it finds nothing), else "Не хватает места на диске:
// загрузка займёт {bytes}, вместе с запасом нужно {needed}, а свободно {free}. Освободи место и
// попробуй ещё раз." A parallel download needs two copies: its parts, and the file they are joined
// into until they go. The error counts as a full disk (`is_full_disk`): no attempt follows it.
Status check_download_room(const std::filesystem::path& dest, uint64_t bytes, unsigned copies = 1);

// The files and folders kept free beyond a download's own.
inline constexpr uint64_t kDownloadEntryMargin = kDiskEntryMargin;
// How the room sentences name a download.
inline constexpr RoomWords kDownloadRoomWords{.takes = "загрузка займёт",
                                              .entries = "файлов и папок в загрузке"};

// A share of the reserve every body being written counts against (see `kGrowthStep`): what one
// writer, or one batch for the files it has still to open, means to write yet. It changes under
// the reserve's lock, so one share may be changed from several threads.
class ReserveShare {
 public:
  ReserveShare() = default;
  ~ReserveShare() { set(0); }
  ReserveShare(const ReserveShare&) = delete;
  ReserveShare& operator=(const ReserveShare&) = delete;

  void set(uint64_t bytes);
  void release(uint64_t bytes);  // `bytes` less, never below none

 private:
  friend class BodyFile;
  friend Status reserve_room(DiskRoom& room, const RoomWords& words, ReserveShare& share);
  uint64_t held_ = 0;  // guarded by the reserve's lock
};

// `room.check(words, held)` with what every other writer holds and the room the disk finds then,
// made under the reserve's lock;
// when it passes, `share` holds what the room spends, so a body of unknown length that starts
// later leaves it free too.
Status reserve_room(DiskRoom& room, const RoomWords& words, ReserveShare& share);

// The room a batch reserved for one of its files (`bytes` of its share, the file's size in whole
// blocks of `block` bytes): the body that writes the file takes it over when it opens.
struct ReservedFile {
  ReserveShare* batch = nullptr;
  uint64_t bytes = 0;  // still in the batch's share
  uint64_t block = 1;
};

// A body of unknown length keeps the margin as it grows: before its first byte and again after
// every 4 MiB written, the next 4 MiB must fit above the margin in what the disk finds free, less
// what every other body being written still holds in reserve (the rest of a known length, the
// rest of an unknown one's current step): writers side by side never take the margin together.
inline constexpr uint64_t kGrowthStep = uint64_t{4} << 20;

// Takes one accepted reply body into a file through the caller's block writer (one write per
// block), hashing the bytes as they are written when asked: every download of the engines writes
// what it receives through this. A body longer than the length it must have (or, of unknown
// length, than its `limit`) stops at once and its file goes; `finish` refuses a shorter one the
// same way. A body of unknown length that would take the disk's margin (`kGrowthStep`) stops with
// the room sentence and its file goes. Write failures are worded as the file's ("Не удалось
// записать скачанный файл"); on a full disk the file goes too. One thread at a time.
class BodyFile {
 public:
  using OnWrite = std::function<void(size_t)>;  // after each block of n bytes reached the file

  BodyFile(BlockWriter& writer, std::optional<DigestStream::Kind> digest, OnWrite on_write = {});
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  // Creates (truncates) `path` for a body of `length` bytes (none: unknown); false (see `error`)
  // when it cannot be created, or when a body of unknown length finds no room to begin. Drops
  // what the writer held of an earlier body.
  bool open(const std::filesystem::path& path, std::optional<uint64_t> length);
  // The room a batch reserved for this body's file, taken over when the body opens (the body then
  // holds its length in whole blocks); the caller keeps `reserved` while the body lives.
  void reserved(ReservedFile& reserved) { reserved_ = &reserved; }
  // Bounds a body of unknown length to `max` bytes: a longer one fails with `too_long`.
  void limit(uint64_t max, Error too_long) {
    max_ = max;
    too_long_ = std::move(too_long);
  }
  // Takes the next piece of the body; false (see `error`) when it cannot.
  bool feed(std::string_view chunk);
  // Writes what is buffered and closes the file; `complete_as`, when given, is the name the
  // file will have, noted for its write-back (core/write_back.h).
  Status finish(const std::filesystem::path* complete_as);

  uint64_t written() const { return written_; }  // bytes that reached the file
  const std::optional<Error>& error() const { return error_; }
  // The digest of the bytes written, once `finish` succeeded; none without a digest kind.
  std::optional<std::string> digest_hex();

 private:
  bool failed(int err);    // records the file's failure for errno `err`; false
  void drop(Error error);  // the file goes, with `error` as the reason
  void wrote(size_t n);
  bool room_to_grow();  // a body of unknown length: the next step fits above the margin, else drops
  void hold(uint64_t bytes);  // what this body holds in reserve becomes `bytes`
  void hold_length();         // at `open`: what the body's length (or none) holds

  BlockWriter& writer_;
  std::optional<DigestStream> digest_;
  OnWrite on_write_;
  std::filesystem::path path_;
  UniqueFd file_;
  std::optional<uint64_t> length_;
  std::optional<uint64_t> max_;
  uint64_t next_room_check_ = 0;  // `written_` at which a body of unknown length looks again
  ReserveShare held_;             // the reserve this body holds (see `kGrowthStep`)
  ReservedFile* reserved_ = nullptr;
  Error too_long_;
  uint64_t received_ = 0;  // bytes of the body taken, a refused piece included
  uint64_t written_ = 0;
  std::optional<Error> error_;
};

// A reply head judged: refused (the caller notes why in its own state), or taken with the length
// its body must have (none: unknown).
struct HeadVerdict {
  bool taken = false;
  std::optional<uint64_t> length;
};
inline HeadVerdict take_body(std::optional<uint64_t> length) { return {true, length}; }
inline constexpr HeadVerdict kRefuseBody{};
using HeadCheck = std::function<HeadVerdict(const HttpReplyHead&)>;

// Sends `request` to `address` and streams the body of a reply `accept` takes into `file`,
// opened at `path`. The failure of the request, of the file, or of the body, in that order, is
// the error; else true once the whole body is in the closed file (see `BodyFile::finish` for
// `complete_as`), false when the head was refused and nothing was written.
Result<bool> stream_body(const HttpClient& client, const HttpRequest& request,
                         std::string_view address, const std::filesystem::path& path,
                         BodyFile& file, const std::filesystem::path* complete_as,
                         const HeadCheck& accept);

// The most a body of unknown length may be: a longer one, or a reply announcing more, fails with
// the too-large sentence of the host of `address`.
Error body_too_large(std::string_view address, uint64_t max_size);

// The one rule for the length a reply announces (none: unsaid), judged before its body: when the
// caller knows the size (`expected`), another one is refused, as the bytes could not become the
// file asked for (`incomplete_file_sentence`, "server size {n}" in the detail); without a size,
// more than `cap` is refused as too large (`body_too_large`). None when the body may be taken.
std::optional<Error> announced_length_refusal(std::string_view address,
                                              std::optional<uint64_t> announced,
                                              std::optional<uint64_t> expected,
                                              std::optional<uint64_t> cap);

// Runs `attempt(n)` for n = 1, 2, ... until one succeeds or `attempts` have failed, pausing
// `pause` × n on the clock (core/clock.h) after each failure, the last one included; the last
// attempt's result. Once `stop` is requested (the client's, `HttpClient::stop_requested`), or
// when an attempt found the disk full (`is_full_disk`: another would meet it again), a failed
// attempt is the last, with no pause.
template <typename Attempt>
auto with_retries(int attempts, std::chrono::milliseconds pause, const std::stop_token& stop,
                  Attempt&& attempt) -> decltype(attempt(1)) {
  for (int n = 1;; ++n) {
    auto result = attempt(n);
    if (result.ok() || stop.stop_requested() || is_full_disk(result.error())) return result;
    pause_for(pause * n);
    if (n >= attempts) return result;
  }
}

// One call of the single-file engine (download_file.h), with what it can report besides its
// result. Lives on the caller's stack for the call.
struct FileFetch {
  const HttpClient& client;
  std::string_view address;
  const std::filesystem::path& dest;
  ProgressSink& progress;
  std::optional<uint64_t> expected_size = std::nullopt;  // none: unknown
  std::string_view parts_key;  // keys the reuse of part files (an expected digest, any form)
  std::optional<std::string>* sha256_out = nullptr;  // as download_file's
  // Set when the server announced another size than `expected_size` (the call then failed).
  std::optional<uint64_t> server_size;
  // A body of unknown length longer than this, or announced longer, fails with the too-large
  // sentence (`body_too_large`) before its first byte when announced; none: bounded by the free
  // space only.
  std::optional<uint64_t> max_size = std::nullopt;
  // Shown while the parts of a ranged download are joined (the file's check follows on it);
  // none: the join shows nothing.
  ProgressSink* join_progress = nullptr;
};

// `download_file` with its report in `fetch`.
Status fetch_file(FileFetch& fetch);

}  // namespace veltrin
