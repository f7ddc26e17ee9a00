#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/data_dir.h"
#include "core/io_error.h"
#include "core/text.h"
#include "core/write_back.h"
#include "download/download_internal.h"
#include "net/http_failure.h"
#include "platform/disk_space.h"

namespace veltrin {
namespace fs = std::filesystem;

std::string incomplete_file_sentence(uint64_t got, uint64_t expected) {
  if (got > expected) {
    return "Файл длиннее заявленного: " + std::to_string(got) + " байт вместо " +
           std::to_string(expected) + ". Попробуй ещё раз.";
  }
  return "Файл скачался не полностью: " + std::to_string(got) + " из " + std::to_string(expected) +
         " байт. Попробуй ещё раз.";
}

bool is_full_disk(const Error& error) { return error.os_code == ENOSPC || error.os_code == EDQUOT; }

namespace {

uint64_t add_capped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The room sentence: `bytes` to write, `needed` with the margin, `available` free.
Error no_room(const fs::path& dest, uint64_t bytes, uint64_t needed, uint64_t available) {
  Error error =
      make_error("Не хватает места на диске: загрузка займёт " + format_byte_size(bytes) +
                     ", вместе с запасом нужно " + format_byte_size(needed) + ", а свободно " +
                     format_byte_size(available) + ". Освободи место и попробуй ещё раз.",
                 dest.string() + ": " + std::to_string(bytes) + " bytes, " +
                     std::to_string(available) + " free");
  error.os_code = ENOSPC;
  return error;
}

// What every body being written holds in reserve; a body changes its part under the lock.
// Every body adds what it writes to `written` before it holds that much less, so a body that looked
// at the disk without the lock counts what was written since, whether or not the disk's answer
// showed it.
struct BodyReserve {
  std::mutex mu;
  uint64_t bytes = 0;  // guarded by mu
  std::atomic<uint64_t> written{0};
};

BodyReserve& body_reserve() {
  static BodyReserve reserve;
  return reserve;
}

}  // namespace

fs::path download_folder(const fs::path& dest) {
  return dest.has_parent_path() ? dest.parent_path() : fs::path(".");
}

std::optional<Error> announced_length_refusal(std::string_view address,
                                              std::optional<uint64_t> announced,
                                              std::optional<uint64_t> expected,
                                              std::optional<uint64_t> cap) {
  if (!announced) return std::nullopt;
  if (!expected) {
    if (cap && *announced > *cap) return body_too_large(address, *cap);
    return std::nullopt;
  }
  if (*announced == *expected) return std::nullopt;
  return make_error(incomplete_file_sentence(*announced, *expected),
                    "server size " + std::to_string(*announced));
}

Error body_too_large(std::string_view address, uint64_t max_size) {
  return too_large_failure(address,
                           "reply body larger than " + std::to_string(max_size) + " bytes");
}

Status check_download_room(const fs::path& dest, uint64_t bytes, unsigned copies) {
  const std::optional<uint64_t> available = free_disk_bytes(download_folder(dest));
  const uint64_t all = bytes > UINT64_MAX / copies ? UINT64_MAX : bytes * copies;
  const uint64_t needed = add_capped(all, kDownloadMargin);
  if (!available || needed <= *available) return ok_status();
  return no_room(dest, bytes, needed, *available);
}

void ReserveShare::set(uint64_t bytes) {
  BodyReserve& reserve = body_reserve();
  std::lock_guard lock(reserve.mu);
  reserve.bytes = reserve.bytes - held_ + bytes;
  held_ = bytes;
}

void ReserveShare::release(uint64_t bytes) {
  BodyReserve& reserve = body_reserve();
  std::lock_guard lock(reserve.mu);
  const uint64_t less = bytes < held_ ? bytes : held_;
  reserve.bytes -= less;
  held_ -= less;
}

Status reserve_room(DiskRoom& room, const RoomWords& words, ReserveShare& share) {
  BodyReserve& reserve = body_reserve();
  std::lock_guard lock(reserve.mu);
  room.look_again();
  if (Status fits = room.check(words, reserve.bytes - share.held_); !fits) return fits;
  reserve.bytes = reserve.bytes - share.held_ + room.spent();
  share.held_ = room.spent();
  return ok_status();
}

BodyFile::BodyFile(BlockWriter& writer, std::optional<DigestStream::Kind> digest, OnWrite on_write)
    : writer_(writer), on_write_(std::move(on_write)) {
  if (digest) digest_.emplace(*digest);
}

BodyFile::~BodyFile() { hold(0); }

void BodyFile::hold(uint64_t bytes) {
  if (bytes != held_.held_) held_.set(bytes);
}

// A known length is held in the whole blocks its file will take; the room a batch reserved for
// the file passes to the body in the same step, so it is never held by neither.
void BodyFile::hold_length() {
  if (reserved_ == nullptr || reserved_->batch == nullptr) {
    hold(length_.value_or(0));
    return;
  }
  const uint64_t bytes = length_ ? block_cost(*length_, reserved_->block) : 0;
  BodyReserve& reserve = body_reserve();
  std::lock_guard lock(reserve.mu);
  ReserveShare& batch = *reserved_->batch;
  const uint64_t handed = reserved_->bytes < batch.held_ ? reserved_->bytes : batch.held_;
  batch.held_ -= handed;
  reserved_->bytes = 0;
  reserve.bytes = reserve.bytes - handed - held_.held_ + bytes;
  held_.held_ = bytes;
}

bool BodyFile::open(const fs::path& path, std::optional<uint64_t> length) {
  path_ = path;
  length_ = length;
  writer_.discard();
  next_room_check_ = written_;
  // A known length was checked by the caller; held, it counts against bodies of unknown length.
  hold_length();
  if (!length_ && !room_to_grow()) return false;
  Result<UniqueFd> opened = create_scratch_file(path);
  if (!opened) return failed(opened.error().os_code.value_or(EIO));
  file_ = std::move(*opened);
  return true;
}

bool BodyFile::failed(int err) {
  const Error cause = os_error(err);
  Error failure = file_failure("Не удалось записать скачанный файл", cause, path_);
  failure.kind = cause.kind;
  failure.os_code = cause.os_code;
  if (is_full_disk(failure)) {
    drop(std::move(failure));
  } else {
    error_ = std::move(failure);
  }
  return false;
}

void BodyFile::drop(Error error) {
  hold(0);
  file_.reset();
  remove_quietly(path_);
  error_ = std::move(error);
}

void BodyFile::wrote(size_t n) {
  written_ += n;
  body_reserve().written += n;
  const uint64_t held = held_.held_;
  hold(held > n ? held - n : 0);
  if (on_write_) on_write_(n);
}

// Nobody says how long the body is, so only the free space bounds it: it may take the disk down
// to the margin and no further, the reserve of the other bodies being written counted as taken.
// The bytes it already wrote count as room it has, so the sentence reads as that of a known size
// checked before the first byte.
bool BodyFile::room_to_grow() {
  next_room_check_ = add_capped(written_, kGrowthStep);
  BodyReserve& reserve = body_reserve();
  // The disk is asked without the lock, so bodies side by side do not wait on each other's look.
  const uint64_t before = reserve.written.load();
  const std::optional<uint64_t> found = free_disk_bytes(download_folder(path_));
  if (!found) return true;
  std::unique_lock lock(reserve.mu);
  const uint64_t since = reserve.written.load() - before;
  const uint64_t available = *found > since ? *found - since : 0;
  const uint64_t others = reserve.bytes - held_.held_;
  const uint64_t had = add_capped(available, written_);
  const uint64_t taken = add_capped(written_, kGrowthStep);
  const uint64_t needed = add_capped(add_capped(taken, kDownloadMargin), others);
  if (needed <= had) {
    reserve.bytes = reserve.bytes - held_.held_ + kGrowthStep;
    held_.held_ = kGrowthStep;
    return true;
  }
  lock.unlock();
  drop(no_room(path_, taken, needed, had));
  return false;
}

bool BodyFile::feed(std::string_view chunk) {
  received_ += chunk.size();
  const bool unknown = !length_;
  if (!unknown && received_ > *length_) {
    // Longer than the file can be: stop before writing past its end, and drop what was written.
    drop(make_error(incomplete_file_sentence(received_, *length_)));
    return false;
  }
  if (unknown && max_ && received_ > *max_) {
    drop(too_long_);
    return false;
  }
  if (!writer_.feed(file_.get(), chunk, [this](size_t n) { wrote(n); })) return failed(errno);
  if (digest_) digest_->update(chunk);
  return !unknown || written_ < next_room_check_ || room_to_grow();
}

Status BodyFile::finish(const fs::path* complete_as) {
  if (!writer_.flush(file_.get(), [this](size_t n) { wrote(n); })) {
    failed(errno);
    return *error_;
  }
  if (complete_as) file_complete(file_.get(), *complete_as);
  if (Status closed = file_.close(); !closed) {
    failed(closed.error().os_code.value_or(EIO));
    return *error_;
  }
  hold(0);
  if (length_ && written_ != *length_) {
    drop(make_error(incomplete_file_sentence(written_, *length_)));
    return *error_;
  }
  return ok_status();
}

std::optional<std::string> BodyFile::digest_hex() {
  if (!digest_) return std::nullopt;
  return digest_->final_hex();
}

Result<bool> stream_body(const HttpClient& client, const HttpRequest& request,
                         std::string_view address, const fs::path& path, BodyFile& file,
                         const fs::path* complete_as, const HeadCheck& accept) {
  bool taken = false;
  const HttpClient::HeadHandler on_head = [&](const HttpReplyHead& head) {
    const HeadVerdict verdict = accept(head);
    if (!verdict.taken) return false;
    taken = true;
    return file.open(path, verdict.length);
  };
  const HttpClient::BodySink sink = [&](std::string_view chunk) { return file.feed(chunk); };
  auto sent = client.stream(request, on_head, sink);
  if (!sent) return request_failure(address, sent.error());
  if (file.error()) return *file.error();
  if (!taken) return false;
  if (sent->body_error) return request_failure(address, *sent->body_error);
  if (Status done = file.finish(complete_as); !done) return done.error();
  return true;
}

}  // namespace veltrin
