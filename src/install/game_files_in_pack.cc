/*
 * Copies files out of an unpacked pack archive, either into the instance under the update rules or
 * into the game root without them. Each copy runs through `copy_tree_counting`, which builds a
 * `TreeCopy` whose `copy_folder` walks the source recursively and hands each file to `copy_file`;
 * that decides between leaving out, keeping and copying. The first error ends the walk, and files
 * copied before it stay. `find_bundled_game_folders` supplies the folders that
 * `install_bundled_game_files` later takes in the same order. The remaining functions read
 * versions from the pack's JSON or build the name lists that copies leave out.
 */
#include "install/game_files_in_pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/file_io.h"
#include "core/io_error.h"
#include "core/write_back.h"
#include "install/pack_current.h"
#include "install/pack_files.h"
#include "security/digest.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

// Uses stat, so a link to a folder counts as a folder; a failed look-up of any kind reads as "not
// a folder".
bool is_dir_following(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat and ignores the kind: a plain file or a link whose target is gone counts as present
// too.
bool exists_any(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The entry names of a folder in listing order; false with errno when listing failed.
bool list_names(const fs::path& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  for (;;) {
    // readdir returns null both at the end and on an error, so errno is cleared before each call
    // to tell the two apart afterwards.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  // closedir may overwrite errno, and `copy_folder` builds its error text from the value left
  // here.
  errno = err;
  return err == 0;
}

// The player's sentences of a failed copy (`file_failure` adds the cause).
constexpr std::string_view kCannotCopyFromPack = "Не удалось скопировать файлы из сборки";
constexpr std::string_view kCannotReadFromPack = "Не удалось прочитать файлы сборки";

// Holds references, so it must not outlive the call that set it up. The methods are const, yet
// they change `leftovers` and `written` through those references.
struct TreeCopy {
  const fs::path& target_root;
  const std::vector<std::string>& skip_names;
  const UpdateRules* rules;
  CopyLeftovers& leftovers;
  size_t& written;  // files copied so far

  // Copies `source` into target_root/`rel` (rel empty: the root itself).
  Status copy_folder(const fs::path& source, const std::string& rel) const {
    // A folder of the target that is the player's link to a folder is copied into, not replaced.
    const fs::path target = rel.empty() ? target_root : join_relative_path(target_root, rel);
    // Made before the source is listed and without asking the rules, so an empty source folder, or
    // one whose files are all skipped, still appears in the target.
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return file_failure(kCannotCopyFromPack, os_error(ec), target);

    // The whole listing is read and its handle closed before descending, so deep trees don't pile
    // up open folders.
    std::vector<std::string> names;
    if (!list_names(source, names)) {
      return file_failure(kCannotReadFromPack, os_error(errno), source);
    }
    for (const std::string& name : names) {
      if (name == "__MACOSX" || name == ".git") continue;
      if (std::find(skip_names.begin(), skip_names.end(), name) != skip_names.end()) continue;
      const fs::path src = source / name;
      // The path handed to the rules is relative to the target root: "a.toml" inside "config"
      // becomes "config/a.toml".
      const std::string sub = rel.empty() ? name : rel + "/" + name;
      // `lst` describes the entry itself, `st` what a link leads to. A link whose target is gone
      // is passed over without an error, while a failed lstat stops the copy.
      struct stat lst, st;
      if (::lstat(src.c_str(), &lst) != 0) {
        return file_failure(kCannotReadFromPack, os_error(errno), src);
      }
      if (S_ISDIR(lst.st_mode)) {
        if (Status copied = copy_folder(src, sub); !copied) return copied;
        continue;
      }
      // A linked folder of the source is never entered; a linked file is copied by content.
      if (S_ISLNK(lst.st_mode) && (::stat(src.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) continue;
      if (Status copied = copy_file(src, sub); !copied) return copied;
    }
    return ok_status();
  }

  Status copy_file(const fs::path& src, const std::string& rel) const {
    const fs::path dst = join_relative_path(target_root, rel);
    PackFileAction action = rules ? classify_pack_path(*rules, rel) : PackFileAction::kReplace;
    if (action == PackFileAction::kSkip) return ok_status();
    const EntryKind there = copy_target_kind(dst);
    // For these actions anything already at the destination wins, whatever its content; when
    // nothing is there, control falls through to the copy below.
    if (action == PackFileAction::kKeep || action == PackFileAction::kAddMissing ||
        action == PackFileAction::kCopyIfMissingUnrecorded) {
      if (there != EntryKind::kMissing) return kept(dst, there);
    } else if (there == EntryKind::kFile) {
      // Sizes are compared first because that is cheap: a 10-byte file against a 12-byte one is
      // copied without hashing either.
      auto a = regular_file_size(src);
      auto b = regular_file_size(dst);
      if (a && b && *a == *b) {
        auto da = sha256_file_hex(src);
        // `da` is tested by itself so that two failed digests can't pass for equal content; an
        // unreadable digest leads to a copy attempt.
        if (da && da == sha256_file_hex(dst)) return kept(dst, there);
      }
    }
    std::error_code ec;
    fs::create_directories(dst.parent_path(), ec);
    if (ec) {
      return file_failure(kCannotCopyFromPack, os_error(ec), dst.parent_path());
    }
    if (Status copied = copy_file_over(src, dst, leftovers); !copied) {
      return file_failure(kCannotCopyFromPack, copied.error(), dst);
    }
    // Counted after the copy succeeded; kept and skipped files don't count, which the result of
    // `install_bundled_game_files` relies on.
    ++written;
    return ok_status();
  }

  // A file left as it stands is noted for the install's flush: an earlier run that was killed may
  // have written it without one.
  static Status kept(const fs::path& dst, EntryKind there) {
    if (there == EntryKind::kFile) file_kept(dst);
    return ok_status();
  }
};

// `copy_tree_changed`, adding the number of files it copied to `written`.
Status copy_tree_counting(const fs::path& source, const fs::path& target,
                          const std::vector<std::string>& skip_names, const UpdateRules* rules,
                          size_t& written) {
  CopyLeftovers leftovers;
  TreeCopy copy{target, skip_names, rules, leftovers, written};
  return copy.copy_folder(source, "");
}

}  // namespace

void read_mmc_pack_components(PackContext& ctx, const fs::path& extraction_root) {
  json doc = read_json_or_empty(extraction_root / "mmc-pack.json", kMmcPackFileMaxBytes);
  if (!doc.is_object()) return;
  auto comps = doc.find("components");
  if (comps == doc.end() || !comps->is_array()) return;
  for (const json& c : *comps) {
    if (!c.is_object()) continue;
    auto uid = c.find("uid");
    auto version = c.find("version");
    std::string u = uid != c.end() && uid->is_string() ? uid->get<std::string>() : "";
    std::string v = version != c.end() && version->is_string() ? version->get<std::string>() : "";
    // A version that is absent, empty or not a string leaves what `ctx` already holds, even if an
    // earlier component set it.
    if (v.empty()) continue;
    if (u == "net.minecraftforge") ctx.forge_version = v;
    if (u == "net.minecraft") ctx.minecraft_version = v;
  }
}

std::vector<std::string> game_owned_folders(const fs::path& pack_root) {
  std::vector<std::string> out = {"libraries", "versions", "runtime", "natives", "logs"};
  // An "assets" folder without either of these is not listed, and so is treated as the pack's own
  // content.
  if (is_dir_following(pack_root / "assets" / "objects") ||
      is_dir_following(pack_root / "assets" / "indexes")) {
    out.emplace_back("assets");
  }
  return out;
}

void push_kept_user_paths(std::vector<std::string>& names) {
  for (std::string_view n : kKeptUserPaths) names.emplace_back(n);
}

std::vector<std::string> overrides_skip_names() {
  // Unlike `game_owned_folders`, this leaves out "assets" whatever it holds and does not list
  // "logs".
  std::vector<std::string> out = {"libraries", "versions", "assets", "runtime", "natives"};
  push_kept_user_paths(out);
  return out;
}

Status copy_tree_changed(const fs::path& source, const fs::path& target,
                         const std::vector<std::string>& skip_names, const UpdateRules* rules) {
  size_t written = 0;
  return copy_tree_counting(source, target, skip_names, rules, written);
}

Status copy_pack_overrides(const fs::path& extraction_root, const fs::path& instance_dir,
                           const UpdateRules& rules) {
  const fs::path overrides = extraction_root / "overrides";
  // Either folder is enough, and then the whole tree is copied: "config" beside "scripts" brings
  // both, "scripts" alone brings nothing.
  if (!is_dir_following(overrides / "mods") && !is_dir_following(overrides / "config")) {
    return ok_status();
  }
  return copy_tree_changed(overrides, instance_dir, overrides_skip_names(), &rules);
}

std::vector<fs::path> find_bundled_game_folders(const fs::path& extraction_root) {
  std::vector<fs::path> candidates = {extraction_root, extraction_root / ".minecraft",
                                      extraction_root / "minecraft"};
  std::vector<std::string> names;
  // A failed listing is not reported; the three fixed candidates above are still examined.
  list_names(extraction_root, names);
  for (const std::string& name : names) {
    const fs::path entry = extraction_root / name;
    if (!is_dir_following(entry)) continue;
    // With a single wrapping folder "Pack", this adds "Pack", "Pack/.minecraft" and
    // "Pack/minecraft", so a game folder one level down is found.
    candidates.push_back(entry);
    candidates.push_back(entry / ".minecraft");
    candidates.push_back(entry / "minecraft");
  }
  std::vector<fs::path> found;
  for (const fs::path& c : candidates) {
    // "minecraft" is a candidate both as such and as a folder of the root.
    if (!is_dir_following(c) || std::find(found.begin(), found.end(), c) != found.end()) continue;
    // The first three must be folders or links to folders, whereas a "bin" merely has to exist.
    if (is_dir_following(c / "libraries") || is_dir_following(c / "versions") ||
        is_dir_following(c / "assets") || exists_any(c / "jre" / "bin") ||
        exists_any(c / "java" / "bin") || exists_any(c / "runtime" / "bin")) {
      // Candidate order is kept, and it matters: where two found folders ship different files at
      // one path, the later one's ends up in the game root.
      found.push_back(c);
    }
  }
  return found;
}

Result<bool> install_bundled_game_files(const std::vector<fs::path>& folders,
                                        const fs::path& game_root) {
  const std::vector<std::string> no_skips;
  size_t game_files_written = 0;
  for (const fs::path& c : folders) {
    for (const char* folder : {"libraries", "versions", "assets"}) {
      if (!is_dir_following(c / folder)) continue;
      if (auto st = copy_tree_counting(c / folder, game_root / folder, no_skips, nullptr,
                                       game_files_written);
          !st) {
        return st.error();
      }
    }
    // All three merge into one folder, so "jre/bin/java" and "java/bin/java" share a destination
    // and the later one stands. These copies are not counted in the result.
    for (const char* folder : {"jre", "java", "runtime"}) {
      if (!exists_any(c / folder / "bin")) continue;
      if (auto st = copy_tree_changed(c / folder, game_root / "runtime" / "pack", no_skips); !st) {
        return st.error();
      }
    }
  }
  // False also when every shipped file was already identical, so repeating the call over unchanged
  // files returns false.
  return game_files_written > 0;
}

}  // namespace veltrin
