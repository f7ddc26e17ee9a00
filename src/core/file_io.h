// Whole-file reads and writes that report failures as IoError values (errno kept).
// Any thread; no shared state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/io_error.h"

namespace veltrin {

// True when `path` names a regular file, symbolic links followed.
bool is_regular_file_following_links(const std::filesystem::path& path);

// Reads the whole file into `out`.
std::optional<IoError> read_whole_file(const std::filesystem::path& path, std::string* out);

// Creates or truncates `path` and writes `bytes`. The file gets exactly `mode` (also when it
// already existed), so a file holding secrets never keeps wider permissions. Its write-back
// starts at once and it is noted for an open write-back set (core/write_back.h).
std::optional<IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                        mode_t mode);

// How `write_file_atomically` sets the permissions of the new file and whether it reaches the disk
// first.
struct ReplaceFileOptions {
  mode_t mode = 0666;
  bool exact_mode = false;  // true: exactly `mode`; false: `mode` less the umask
  bool sync = false;        // flush the bytes to disk before the rename
};

// Writes `bytes` to a temporary file beside `target` and renames it over `target`, so a reader
// or a kill sees the old file or the new one, never a part. The temporary file gets a name no
// one else uses ("<target name>.tmp-" and 16 random hex digits), created with O_EXCL and
// O_NOFOLLOW: a file or link planted beside the target is never written through. A link at
// `target` itself is replaced, not followed. On failure `target` is untouched and the temporary
// file removed. What a write of the same target killed before its rename left behind (regular
// files with such a name; for settings they may hold tokens) is removed first: one scan of the
// target's folder. Writers of one target are serialised by their callers.
std::optional<IoError> write_file_atomically(const std::filesystem::path& target,
                                             std::string_view bytes,
                                             const ReplaceFileOptions& options = {});

// Removes the regular files of `folder` (not below it) whose name `is_leftover` accepts; links,
// folders and other kinds are left alone, and so is everything when the folder cannot be read.
// Failures are ignored: a leftover that stays is tried again at the next write.
void remove_leftovers(const std::filesystem::path& folder,
                      const std::function<bool(std::string_view name)>& is_leftover);

// rename(2): replaces `to` when it exists. `to` is noted for an open write-back set
// (core/write_back.h).
std::optional<IoError> rename_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// Writes all of `buf`, repeating interrupted and short writes; false with errno set.
bool write_all(int fd, const char* buf, size_t n);

}  // namespace veltrin
