/*
 * Adds up what planned files and folders will take and compares the sums with the free room. The
 * disk is asked at construction and again in `look_again`; the add methods only raise counters,
 * and `check` changes nothing, so it can be repeated as the tally grows. Sums stop at the largest
 * value, because a wrapped total would look small and pass.
 */
#include "platform/disk_room.h"

#include <cerrno>
#include <limits>
#include <optional>
#include <string>

#include "core/text.h"

namespace veltrin {
namespace {

uint64_t add_capped(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

Status no_room(std::string message, std::string detail) {
  Error error =
      make_error(std::move(message) + ". Освободи место и попробуй ещё раз.", std::move(detail));
  error.os_code = ENOSPC;
  return error;
}

}  // namespace

DiskRoom::DiskRoom(const std::filesystem::path& dir) : dir_(dir), free_(free_disk(dir)) {
  // `add_entries` divides by the block size, so a reported 0 becomes 1.
  if (free_ && free_->block == 0) free_->block = 1;
}

void DiskRoom::look_again() {
  // Read before `free_` is replaced. If the disk gave no answer earlier, this is 1, and the tally
  // goes on in single bytes even when a real block size is found now.
  const uint64_t block = this->block();
  free_ = free_disk(dir_);
  if (free_) free_->block = block;  // the files were counted in the blocks first found
}

void DiskRoom::add_file(uint64_t bytes) {
  declared_ = add_capped(declared_, bytes);
  // With 4096-byte blocks, a 5000-byte file adds 5000 to `declared_` and 8192 to `spent_`; an
  // empty one adds 0 and 4096.
  spent_ = add_capped(spent_, block_cost(bytes, block()));
}

void DiskRoom::add_entries(uint64_t files, uint64_t folders) {
  const uint64_t b = block();
  // Only folders are charged blocks here. Files get theirs in `add_file`, so a file needs both
  // calls to be counted in full.
  spent_ = folders > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max()
                                                              : add_capped(spent_, folders * b);
  entries_ = add_capped(entries_, add_capped(files, folders));
}

Status DiskRoom::check(const RoomWords& words, uint64_t held) const {
  if (!free_) return ok_status();
  const FreeDisk* const free = &*free_;
  const uint64_t needed = add_capped(spent_, kDiskRoomMargin);
  // Stops at 0 when others hold more than is free. With 100 MiB free and 30 MiB held, 70 MiB
  // remain, so the work may spend up to 6 MiB beside the 64 MiB margin.
  const uint64_t available = free->bytes > held ? free->bytes - held : 0;
  if (needed > available) {
    return no_room("Не хватает места на диске: " + std::string(words.takes) + " " +
                       format_byte_size(declared_) + ", вместе с запасом нужно " +
                       format_byte_size(needed) + ", а свободно " + format_byte_size(available),
                   dir_.string() + ": " + std::to_string(declared_) + " bytes declared, " +
                       std::to_string(spent_) + " in " + std::to_string(block()) +
                       "-byte blocks, " + std::to_string(free->bytes) + " free, " +
                       std::to_string(held) + " held by other writers");
  }
  if (add_capped(entries_, kDiskEntryMargin) <= free->files) return ok_status();
  return no_room("Не хватает места на диске: " + std::string(words.entries) + " — " +
                     std::to_string(entries_) + ", а на диске можно создать ещё только " +
                     std::to_string(free->files),
                 dir_.string() + ": " + std::to_string(entries_) + " files and folders, " +
                     std::to_string(free->files) + " inodes free");
}

}  // namespace veltrin
