// The one room rule of work that writes many files at once (a batch of downloads, a pack archive
// or the game's natives unpacked): what its files and folders spend on the file system they go
// to, counted as that file system spends room (whole blocks, at least one per file and per
// folder, platform/disk_space.h), must leave 64 MiB and 1,024 files free. Checked before the first
// of them is made, so tiny files that declare next to nothing cannot fill the disk one block each.
//
// A `DiskRoom` is one thread's tally; the check may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "platform/disk_space.h"

namespace veltrin {

// The bytes and the files and folders kept free beyond the work's own.
inline constexpr uint64_t kDiskRoomMargin = uint64_t{64} << 20;
inline constexpr uint64_t kDiskEntryMargin = 1024;

// How the room sentences name what is written.
struct RoomWords {
  std::string_view takes;    // "загрузка займёт"
  std::string_view entries;  // "файлов и папок в загрузке"
};

// The files and folders one piece of work makes under `dir`, counted in the blocks of the file
// system there, against the room the disk finds there when the tally starts, or at the last
// `look_again` (none found: nothing is refused).
class DiskRoom {
 public:
  explicit DiskRoom(const std::filesystem::path& dir);

  // The bytes of one file of `bytes` (declared) bytes; a file written twice counts twice.
  void add_file(uint64_t bytes);
  // The distinct files and folders made: an inode each, and a block each folder.
  void add_entries(uint64_t files, uint64_t folders);

  uint64_t declared() const { return declared_; }  // the files' own bytes
  uint64_t spent() const { return spent_; }        // what they and the folders take, in blocks
  uint64_t entries() const { return entries_; }
  uint64_t block() const { return free_ ? free_->block : 1; }
  void look_again();  // the room the disk finds now

  // Fine when the spent bytes, `held` bytes that writers beside this work still hold (their
  // reserve), and the margin fit in the free bytes, and the entries and their margin in the free
  // files; else the error "Не хватает места на диске: {takes} {declared}, вместе с запасом нужно
  // {needed}, а свободно {free}. Освободи место и попробуй ещё раз." or "Не хватает места на
  // диске: {entries} — {n}, а на диске можно создать ещё только {free}. Освободи место и
  // попробуй ещё раз.", the figures in the detail. Either counts as a full disk (ENOSPC).
  Status check(const RoomWords& words, uint64_t held = 0) const;

 private:
  std::filesystem::path dir_;
  std::optional<FreeDisk> free_;
  uint64_t declared_ = 0;
  uint64_t spent_ = 0;
  uint64_t entries_ = 0;
};

}  // namespace veltrin
