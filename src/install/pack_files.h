// Pack file bookkeeping: bringing a pack's instance folder in line with a freshly extracted pack
// version under the update rules, and the file operations this shares with clearing a pack's
// files and the overrides copy.
//
// `apply_pack_files` deletes files a `replace` pattern covers that the pack no longer ships,
// copies new and changed pack files, deletes files an earlier version installed and dropped
// (only while the player left them unchanged), and records what it installed in
// "pack-files.json" (written aside and renamed over). What it removes and the files it keeps as
// they stand are noted for the install's flush (core/write_back.h) like the files it writes. Names
// compare exactly: on Linux "mods/Foo.jar" and "mods/foo.jar" are two files, so an unshipped
// case-variant is stale.
//
// Symbolic links in an instance folder are the player's (a pack's archive brings none). A walk
// skips them and a deletion never goes through a linked folder nor follows a link. A copy goes
// where a linked folder on its way leads, so a player who keeps "config" elsewhere gets the pack's
// files there, and never replaces such a link; a link standing at the copied file's own name is
// replaced by the file, never written through.
//
// Every copy is written under a name of its own beside the target and renamed over it, so a kill
// leaves the old file or the new one, never a part. A folder standing where a pack file goes is
// removed only when this update could delete every file in it anyway; a player's folder stays,
// and the copy fails with a sentence naming it.
//
// A failure to list, copy, write or delete reads as a Russian sentence with its cause
// (`file_failure`), the path and the system's text kept as the log's detail.
// No shared state; any thread, but one caller per instance folder (the job flag sees to it).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/update_rules.h"
#include "core/progress.h"
#include "core/result.h"

namespace veltrin {

inline constexpr std::string_view kPackFilesIndexName = "pack-files.json";

// Brings `instance_dir` in line with the pack tree at `pack_root`. `game_owned` names top-level
// folders of the pack tree that belong to the game root (`game_owned_folders`); `progress`
// gets one `step(i, n)` per pack file (the install stage). A pack file is recorded only when a
// file (links followed) stands at its name afterwards: placed, already equal, or one the rules
// keep. A player's folder standing where a pack file goes is found before anything changes, and
// refuses the run then; after that check and before the first change, `before_change` runs (its
// error ends the run with nothing changed). Error: the player's text.
Status apply_pack_files(const std::filesystem::path& pack_root,
                        const std::filesystem::path& instance_dir, const UpdateRules& rules,
                        const std::vector<std::string>& game_owned, ProgressSink& progress,
                        const std::function<Status()>& before_change = {});

// "pack-files.json" of `instance_dir` read back: normalised path -> lower-cased digest. Entries
// with a refused or wildcard key or a value not 64 bytes long are left out; a missing or broken
// file is an empty index.
std::map<std::string, std::string> read_pack_files_index(const std::filesystem::path& instance_dir);

// Appends to `out` the regular files below `root`/`start` (relative, "/"-separated, beginning
// with `start` + "/" unless `start` is empty), in listing order. `filter` true leaves an entry
// out (a folder is then not entered). Links and other kinds are skipped, as are names that are
// not UTF-8; a folder that cannot be opened adds nothing. Error: a failed listing as the player's
// sentence, the folder and the system's text as detail (`file_failure`).
Status collect_files_recursive(const std::filesystem::path& root, std::string_view start,
                               std::vector<std::string>& out, const PathFilter& filter);

// Removes the file (or link) at `path`; a missing file is success. When the first removal fails,
// a regular file (never a link) lacking owner write permission gets it and the removal is tried
// again; the mode is put back when that fails too, and the first error is reported.
Status remove_file_forcing(const std::filesystem::path& path);

// Removes the folders of `rel` below `root` that are empty, deepest first, up to the first that
// is not; never `root` itself. Failures are not reported.
void remove_empty_parents(const std::filesystem::path& root, std::string_view rel);

// What copies killed before their rename left beside their targets (".{name}.veltrin-XXXXXX",
// see `copy_file_over`), removed from a folder before the first copy of a pass goes into it: one
// scan per folder however many files it takes. Only regular files with exactly such a name go.
// One per copy pass, used by one thread.
class CopyLeftovers {
 public:
  void before_copy_into(const std::filesystem::path& folder);

 private:
  std::set<std::filesystem::path> swept_;
};

// Whether the update may delete the instance file at a relative path to make room for a pack file.
using MayDelete = std::function<bool(const std::string& rel)>;

// Puts a copy of `source` (content and permission bits) at `root`/`rel`, missing parents created
// (linked folders on the way followed), a file or link there replaced. A folder there is removed
// with its content only when it lies inside `root` and holds nothing but files `may_delete` lets
// go (and folders of such); otherwise nothing in it is touched and the error names it. Error:
// that sentence, or what could not be done with its cause (the path and system text as detail).
Status replace_file(const std::filesystem::path& source, const std::filesystem::path& root,
                    const std::string& rel, const MayDelete& may_delete, CopyLeftovers& leftovers);

// "На месте файла сборки стоит папка с твоими файлами: {folder}. ..."
std::string folder_in_the_way_message(const std::filesystem::path& folder);

// `folder` joined with each "/"-separated segment of `rel`.
std::filesystem::path join_relative_path(const std::filesystem::path& folder, std::string_view rel);

// "Не удалось удалить {rel}: {cause}" (`file_failure`), `path` and the system's text as detail.
Error deletion_failure(std::string_view rel, const Error& cause, const std::filesystem::path& path);

// --- Link-aware helpers, shared with clearing and the overrides copy. ---

// What sits at `root`/`rel` when looked at without following links, and whether every folder
// between `root` and it is a real folder (no link): only then does the path lie inside `root`.
// Deletions go only where this says inside.
enum class EntryKind { kMissing, kFile, kFolder, kLink, kOther };
struct InsideEntry {
  bool inside = false;  // false: a folder on the way is a link (or no folder)
  EntryKind kind = EntryKind::kMissing;
};
InsideEntry look_inside(const std::filesystem::path& root, std::string_view rel);

// What a copy to `path` finds there: the folders on the way followed (links to folders included),
// the entry itself not. kMissing also when a folder on the way is missing or no folder (the copy
// then reports that).
EntryKind copy_target_kind(const std::filesystem::path& path);

// Copies `source` over `target`: written to a new file beside it (a unique name, created
// exclusively, so no link is written through) and renamed over it, so the target is at every
// moment the old file or the whole new one. A link at `target` is replaced, never followed; a
// folder there is an error (EISDIR). Content and permission bits. Every copy into an instance or
// the game root goes through here; the temporary file's descriptor lives only inside it. The
// leftovers of earlier copies killed in `target`'s folder go first (`leftovers`).
Status copy_file_over(const std::filesystem::path& source, const std::filesystem::path& target,
                      CopyLeftovers& leftovers);

}  // namespace veltrin
