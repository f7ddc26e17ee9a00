// Pack file bookkeeping: bringing a pack's instance folder in line with a freshly extracted pack
// version under the update rules, and the file operations this shares with clearing a pack's
// files and the overrides copy.
//
// `apply_pack_files` deletes files a `replace` pattern covers that the pack no longer ships,
// copies new and changed pack files, deletes files an earlier version installed and dropped
// (only while the player left them unchanged), and records what it installed in
// "pack-files.json" (written aside and renamed over). Names compare exactly: on Linux
// "mods/Foo.jar" and "mods/foo.jar" are two files, so an unshipped case-variant is stale.
//
// Symbolic links in an instance folder are never followed into: a walk skips them, a deletion
// never goes through a linked folder nor follows a link, and a copy that meets a link on its way
// (the target itself or a folder above it) replaces the link instead of writing through it.
//
// Error texts end with the operating system's own description of the failure, untranslated.
// No shared state; any thread, but one caller per instance folder (the job flag sees to it).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/update_rules.h"
#include "core/io_error.h"
#include "core/progress.h"
#include "core/result.h"

namespace veltrin {

inline constexpr std::string_view kPackFilesIndexName = "pack-files.json";

// Brings `instance_dir` in line with the pack tree at `pack_root`. `game_owned` names top-level
// folders of the pack tree that belong to the game root (`game_owned_folders`); `progress`
// gets one `step(i, n)` per pack file (the install stage). Error: the player's text.
Status apply_pack_files(const std::filesystem::path& pack_root,
                        const std::filesystem::path& instance_dir, const UpdateRules& rules,
                        const std::vector<std::string>& game_owned, ProgressSink& progress);

// "pack-files.json" of `instance_dir` read back: normalised path -> lower-cased digest. Entries
// with a refused or wildcard key or a value not 64 bytes long are left out; a missing or broken
// file is an empty index.
std::map<std::string, std::string> read_pack_files_index(const std::filesystem::path& instance_dir);

// Appends to `out` the regular files below `root`/`start` (relative, "/"-separated, beginning
// with `start` + "/" unless `start` is empty), in listing order. `filter` true leaves an entry
// out (a folder is then not entered). Links and other kinds are skipped, as are names that are
// not UTF-8; a folder that cannot be opened adds nothing. Error: the system's text of a failed
// listing.
std::optional<std::string> collect_files_recursive(const std::filesystem::path& root,
                                                   std::string_view start,
                                                   std::vector<std::string>& out,
                                                   const PathFilter& filter);

// Removes the file (or link) at `path`; a missing file is success. When the first removal fails,
// a regular file (never a link) lacking owner write permission gets it and the removal is tried
// again; the mode is put back when that fails too, and the first error is reported.
std::optional<IoError> remove_file_forcing(const std::filesystem::path& path);

// Removes the folders of `rel` below `root` that are empty, deepest first, up to the first that
// is not; never `root` itself. Failures are not reported.
void remove_empty_parents(const std::filesystem::path& root, std::string_view rel);

// Puts a copy of `source` (content and permission bits) at `target`: a folder there is removed
// with its content, a file or link removed, missing parents created. Error: "{path}: {system
// text}", or the system text alone when a folder in the way could not be removed.
std::optional<std::string> replace_file(const std::filesystem::path& source,
                                        const std::filesystem::path& target);

// `folder` joined with each "/"-separated segment of `rel`.
std::filesystem::path join_relative_path(const std::filesystem::path& folder, std::string_view rel);

// SHA-256 of the file as 64 lower-case hex digits; none when it cannot be read.
std::optional<std::string> sync_file_sha256(const std::filesystem::path& path);

// "{rel}: {system text}".
std::string path_error_message(std::string_view rel, const IoError& error);

// --- Link-aware helpers, shared with clearing and the overrides copy. ---

// What sits at `root`/`rel` when looked at without following links, and whether every folder
// between `root` and it is a real folder (no link): only then does the path lie inside `root`.
enum class EntryKind { kMissing, kFile, kFolder, kLink, kOther };
struct InsideEntry {
  bool inside = false;  // false: a folder on the way is a link (or no folder)
  EntryKind kind = EntryKind::kMissing;
};
InsideEntry look_inside(const std::filesystem::path& root, std::string_view rel);

// Whether a copy that goes only where nothing is may put a file at the path: nothing there and
// no link on the way.
bool path_is_free(const InsideEntry& at);

// Turns every link among the folders between `root` and `rel` into a real, empty folder, so a
// copy to `rel` cannot write through it. Error: the system text of a failed step, with its path.
std::optional<std::string> unlink_linked_parents(const std::filesystem::path& root,
                                                 std::string_view rel);

// Copies `source` over `target` without following a link at `target` (a link or file there is
// removed first; a folder there is an error). Content and permission bits.
std::optional<IoError> copy_file_over(const std::filesystem::path& source,
                                      const std::filesystem::path& target);

}  // namespace veltrin
