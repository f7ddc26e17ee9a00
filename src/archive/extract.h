// Pack archive extraction: the downloaded "modpack.zip" (ZIP or RAR, told apart by its first
// bytes) unpacked into the extraction folder so that no entry lands outside it, the stamp written
// only after the last entry, and the choice of the extraction root (the folder that holds
// "mmc-pack.json").
//
// Entry names are made safe by `sanitize_archive_path`; unsafe ones are passed over silently.
// Every file entry becomes a regular file (mode 0666, folders 0777, both under the umask); the
// archive's permissions, times and links are never applied. The stamp file is removed before
// anything is extracted and written after the last entry, so a failed or interrupted extraction
// never carries a stamp.
//
// ZIP entries are written by up to 8 threads at once (each with its own entry stream and its
// own 256 KiB buffer; folders are made first), largest entries first; progress counts finished
// entries. Entries whose targets collide (the same file twice, or a file where another entry needs
// a folder) are extracted one by one in archive order instead. Whichever way, the error reported
// is that of the lowest failing entry index, as an in-order extraction would meet it first. RAR
// members are read in order through an 8 KiB buffer.
//
// Before the first entry is written, the sizes the archive declares for the entries it will write
// (each in whole blocks of the extraction folder's file system, at least one, and a block for each
// folder, plus a margin of 64 MiB) must fit in its free space, and the files and folders it makes
// (each an inode, whatever its size, plus a margin of 1,024) in its free inodes
// (platform/disk_room.h): a small archive declaring gigabytes
// (entries sharing one compressed stream, or data that compresses a thousandfold) or a million
// empty files is refused instead of filling the disk. The readers never hand out more than an
// entry declares, so the sum bounds what is written. An extraction that is refused or fails
// removes the extraction folder it made, with whatever it wrote there.
//
// `extract_pack_archive` blocks the calling thread (the play thread of an install) and joins its
// workers before it returns; the rest are plain functions. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/progress.h"
#include "core/result.h"
#include "platform/disk_room.h"

namespace veltrin {

// Unpacks `archive` into `extract_dir` (created when missing; callers pass a fresh one), writes
// `stamp_text` to `stamp_file`, and returns the extraction root. Reports to `progress`: `begin`,
// then `step(done, entries)` before each entry. Error texts: a file failure in the player's words
// (`file_failure`: "Не удалось прочитать скачанный архив сборки: {cause}", "Не удалось
// распаковать сборку: {cause}"), "Скачался не архив. Первые байты: [..]", "Архив: {}", the ZIP
// reader's text, "RAR: {}", "RAR {index}: {}", "RAR пустой", and the room sentences of
// `DiskRoom::check` with `kPackRoomWords` (platform/disk_room.h; unchecked when the room cannot be
// found out).
Result<std::filesystem::path> extract_pack_archive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& extract_dir,
                                                   const std::filesystem::path& stamp_file,
                                                   std::string_view stamp_text,
                                                   ProgressSink& progress);

// The space and the files and folders kept free beyond the entries' own.
inline constexpr uint64_t kExtractionMargin = kDiskRoomMargin;
inline constexpr uint64_t kExtractionEntryMargin = kDiskEntryMargin;

// How the room sentences name an unpacked pack.
inline constexpr RoomWords kPackRoomWords{.takes = "распакованная сборка займёт",
                                          .entries = "файлов и папок в сборке"};

// `extract_dir` when it holds "mmc-pack.json" as a regular file (links followed); else its first
// entry, in listing order, that does; else `extract_dir` itself.
std::filesystem::path choose_extraction_root(const std::filesystem::path& extract_dir);

// An entry name (backslashes already turned into "/") as a safe relative path: empty and "."
// segments dropped, none for a ".." segment, a segment with ":" or NUL, or nothing left.
std::optional<std::string> sanitize_archive_path(std::string_view name);

// What the extraction makes of one entry: its safe relative path (none: passed over) and whether
// it is a folder (the reader says so, or the name ends in "/"); backslashes count as "/".
struct EntryPlan {
  std::optional<std::string> rel;
  bool dir = false;
};
EntryPlan plan_entry(std::string name, bool reader_says_dir);

// Adds to `folders` every folder above the safe relative path `rel`, each as a relative path.
void add_parent_folders(const std::string& rel, std::unordered_set<std::string>& folders);

// "RAR: {message}" and "RAR {index}: {message}".
std::string rar_error(const Error& error);
std::string rar_entry_error(size_t index, const Error& error);

// "[3c, 21, 44]": bytes as two-digit lower-case hex in brackets, separated by ", ".
std::string format_first_bytes(std::string_view bytes);

}  // namespace veltrin
