// The launcher's file helpers: whole-file reads and writes, the JSON-file read, copies, and the
// split of a "/"-separated path. Failures are `Error` values with their kind and errno kept
// (core/io_error.h); the descriptor-level helpers at the end answer false with errno set.
// Any thread; no shared state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io_error.h"
#include "core/json.h"

namespace veltrin {

// True when `path` names a regular file, symbolic links followed.
bool is_regular_file_following_links(const std::filesystem::path& path);

// The size of a regular file (links followed); none for anything else or a missing file.
std::optional<uint64_t> regular_file_size(const std::filesystem::path& path);

// Removes a file, a link or an empty folder; failures are ignored.
void remove_quietly(const std::filesystem::path& path);

// What `clear_file_name` leaves standing at the name.
enum class ClearName {
  kKeepRegularFile,  // a regular file stays: only what is no file goes
  kAnything,         // whatever stands there goes
};

// Makes way for a file about to be fetched or written at `target` by the launcher or a program it
// runs: what stands at the name (a folder with all it holds, a link, a pipe, and with
// `ClearName::kAnything` a regular file too) is removed without following a link, so the file
// then written lands at the name itself, never where a link leads. Nothing there is no failure.
// The failure's sentence names the file ("Не удалось освободить место для файла <name>: ...").
Status clear_file_name(const std::filesystem::path& target,
                       ClearName what = ClearName::kKeepRegularFile);

// The whole file when it holds at most `max_bytes`. A longer one fails with EFBIG, having read
// no more than the cap and a piece past it, so a file grown on disk costs no more memory than
// one at the cap. Every file the launcher reads whole goes through here, under a cap of its own.
Result<std::string> read_file_capped(const std::filesystem::path& path, uint64_t max_bytes);

// What the launcher's own JSON files may weigh on disk, each tens of times a real one; a longer
// file counts as unreadable. With the reader's bound on values (`kMaxJsonValues`) reading any of
// them takes well under 256 MiB. The game's documents have their caps in provision/game_files.h.
inline constexpr uint64_t kSettingsFileMaxBytes = 1u << 20;  // "settings.json": a few KB
inline constexpr uint64_t kConfigFileMaxBytes = 1u << 20;    // "config.json": under 1 KB
inline constexpr uint64_t kPackMetaFileMaxBytes = 1u << 20;  // a pack's metadata: under 1 KB
inline constexpr uint64_t kMmcPackFileMaxBytes = 1u << 20;   // "mmc-pack.json": about 1 KB
// "packs-cache.json": the packs feed as it came, a reply of at most 4 MiB.
inline constexpr uint64_t kPacksCacheFileMaxBytes = 16u << 20;
// "pack-files.json" and "mods-index.json": some 100 bytes per file of a pack.
inline constexpr uint64_t kPackListFileMaxBytes = 32u << 20;

// The file parsed as one JSON document, whatever its type; an empty object when the file cannot
// be read, holds more than `max_bytes` (read no further, as `read_file_capped`) or does not
// parse (the launcher's own files never start with a byte-order mark: one that does is damaged).
// Never logs.
json read_json_or_empty(const std::filesystem::path& path, uint64_t max_bytes);

// Creates or truncates `path` and writes `bytes`. The file gets exactly `mode` (also when it
// already existed), so a file holding secrets never keeps wider permissions. A link at `path` is
// never followed: the write fails (ELOOP) rather than go where the link leads. Its write-back
// starts at once and it is noted for an open write-back set (core/write_back.h).
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// How `write_file_atomically` sets the permissions of the new file and whether it reaches the disk
// first.
struct ReplaceFileOptions {
  mode_t mode = 0666;
  bool exact_mode = false;  // true: exactly `mode`; false: `mode` less the umask
  bool sync = false;        // flush the bytes to disk before the rename
  // The cap the file is read back under: longer bytes are refused as `within_read_cap` does.
  uint64_t max_bytes = UINT64_MAX;
};

// EFBIG (`os_error`) when `bytes` are longer than `max_bytes`, the cap their file is read back
// under: a file the launcher writes is never one its own reader would refuse. Checked before
// anything is touched.
Status within_read_cap(std::string_view bytes, uint64_t max_bytes);

// Writes `bytes` to a temporary file beside `target` and renames it over `target`, so a reader
// or a kill sees the old file or the new one, never a part. Bytes past `options.max_bytes` are
// refused (EFBIG) and nothing is touched. The temporary file gets a name no
// one else uses ("<target name>.tmp-" and 16 random hex digits), created with O_EXCL and
// O_NOFOLLOW: a file or link planted beside the target is never written through. A link at
// `target` itself is replaced, not followed. On failure `target` is untouched and the temporary
// file removed. What a write of the same target killed before its rename left behind (regular
// files with such a name; for settings they may hold tokens) is removed first: one scan of the
// target's folder. Writers of one target are serialised by their callers.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const ReplaceFileOptions& options = {});

// Removes the regular files of `folder` (not below it) whose name `is_leftover` accepts; links,
// folders and other kinds are left alone, and so is everything when the folder cannot be read.
// Failures are ignored: a leftover that stays is tried again at the next write.
void remove_leftovers(const std::filesystem::path& folder,
                      const std::function<bool(std::string_view name)>& is_leftover);

// rename(2): replaces `to` when it exists. `to` is noted for an open write-back set
// (core/write_back.h).
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The non-empty segments of a "/"-separated path, in order ("a//b/" gives "a", "b").
std::vector<std::string_view> path_segments(std::string_view path);

// Writes all of `buf`, repeating interrupted and short writes; false with errno set.
bool write_all(int fd, const char* buf, size_t n);

// read(2) retried on EINTR.
ssize_t read_some(int fd, char* buf, size_t n);

// Copies the rest of `in` to the end of `out`: in the kernel (copy_file_range) where the file
// system can, else through a buffer of ours; both advance the same offsets, so the fallback goes on
// where the kernel copy stopped. False with errno set when reading or writing failed.
bool copy_to_end(int in, int out);

// `copy_to_end`, then `out` gets the permission bits of `in` within `mask`.
Status copy_with_mode(int in, int out, mode_t mask);

}  // namespace veltrin
