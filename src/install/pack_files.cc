#include "install/pack_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/file_io.h"
#include "core/io_error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/write_back.h"
#include "install/pack_current.h"
#include "security/digest.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

// The player's sentences of file failures (`file_failure` adds the cause; the path and the
// system's text go to the log).
constexpr std::string_view kCannotCreateInstance = "Не удалось создать папку сборки";
constexpr std::string_view kCannotCopyPackFile = "Не удалось скопировать файл сборки";
constexpr std::string_view kCannotClearForPackFile =
    "Не удалось убрать папку, стоящую на месте файла сборки";
constexpr std::string_view kCannotWriteIndex = "Не удалось записать список файлов сборки";
constexpr std::string_view kCannotListFolder = "Не удалось прочитать папку с файлами сборки";

EntryKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

// Lists one open folder, `root`/`start`, into `out`.
Status walk_fd(const fs::path& root, UniqueFd fd, const std::string& start,
               std::vector<std::string>& out, const PathFilter& filter) {
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return ok_status();
  fd.release();  // the folder stream owns it now
  Status failure = ok_status();
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        failure = file_failure(kCannotListFolder, os_error(errno), join_relative_path(root, start));
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) continue;
    std::string rel = start.empty() ? std::string(name) : start + "/" + std::string(name);
    if (filter && filter(rel)) continue;
    EntryKind kind = EntryKind::kOther;
    switch (e->d_type) {
      case DT_REG:
        kind = EntryKind::kFile;
        break;
      case DT_DIR:
        kind = EntryKind::kFolder;
        break;
      case DT_LNK:
        kind = EntryKind::kLink;
        break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = kind_of(st);
        break;
      }
      default:
        break;
    }
    if (kind == EntryKind::kFile) {
      out.push_back(std::move(rel));
    } else if (kind == EntryKind::kFolder) {
      // O_NOFOLLOW: a folder swapped for a link after the listing is not entered either.
      UniqueFd sub(
          ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      failure = walk_fd(root, std::move(sub), rel, out, filter);
      if (!failure) break;
    }
  }
  ::closedir(dir);
  return failure;
}

// The actions that copy a pack file only where nothing stands yet.
bool copies_when_absent(PackFileAction a) {
  return a == PackFileAction::kKeep || a == PackFileAction::kAddMissing ||
         a == PackFileAction::kCopyIfMissingUnrecorded;
}

// Deletes `rel` below `instance` when it is a real file inside it (nothing there is success);
// prunes emptied folders. The removed path is noted for the install's flush, which syncs the
// folders above it: a removal that never reached the disk could bring the file back after a power
// loss, under a record that no longer lists it. Error: `deletion_failure`.
Status delete_inside(const fs::path& instance, const std::string& rel) {
  InsideEntry at = look_inside(instance, rel);
  if (!at.inside || at.kind != EntryKind::kFile) return ok_status();
  const fs::path path = join_relative_path(instance, rel);
  if (Status removed = remove_file_forcing(path); !removed) {
    return deletion_failure(rel, removed.error(), path);
  }
  remove_empty_parents(instance, rel);
  file_kept(path);
  return ok_status();
}

}  // namespace

fs::path join_relative_path(const fs::path& folder, std::string_view rel) {
  fs::path out = folder;
  for (std::string_view seg : path_segments(rel)) out /= std::string(seg);
  return out;
}

Error deletion_failure(std::string_view rel, const Error& cause, const fs::path& path) {
  return file_failure("Не удалось удалить " + std::string(rel), cause, path);
}

InsideEntry look_inside(const fs::path& root, std::string_view rel) {
  InsideEntry out;
  auto segs = path_segments(rel);
  fs::path p = root;
  for (size_t i = 0; i < segs.size(); ++i) {
    p /= std::string(segs[i]);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      out.inside = true;
      out.kind = EntryKind::kMissing;
      return out;
    }
    EntryKind k = kind_of(st);
    if (i + 1 == segs.size()) {
      out.inside = true;
      out.kind = k;
      return out;
    }
    if (k != EntryKind::kFolder) {
      // A link or a file on the way: the path does not lie inside `root`.
      out.inside = false;
      out.kind = k == EntryKind::kLink ? EntryKind::kLink : EntryKind::kOther;
      return out;
    }
  }
  out.inside = true;
  out.kind = EntryKind::kFolder;  // the root itself
  return out;
}

EntryKind copy_target_kind(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::kMissing;
  return kind_of(st);
}

Status collect_files_recursive(const fs::path& root, std::string_view start,
                               std::vector<std::string>& out, const PathFilter& filter) {
  fs::path dir = start.empty() ? root : join_relative_path(root, start);
  Result<UniqueFd> fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return ok_status();
  return walk_fd(root, std::move(fd).value(), std::string(start), out, filter);
}

Status remove_file_forcing(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok_status();
  const int first = errno;
  struct stat st;
  // Never through a link, and only the owner's write bit: all a removal could want of the file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR)) {
    return os_error(first);
  }
  const mode_t old_mode = st.st_mode & 07777;
  int rc;
  do {
    rc = ::fchmodat(AT_FDCWD, path.c_str(), old_mode | S_IWUSR, AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error(first);
  if (::unlink(path.c_str()) == 0) return ok_status();
  ::fchmodat(AT_FDCWD, path.c_str(), old_mode, AT_SYMLINK_NOFOLLOW);
  return os_error(first);
}

void remove_empty_parents(const fs::path& root, std::string_view rel) {
  auto segs = path_segments(rel);
  for (size_t k = segs.size(); k-- > 1;) {
    fs::path p = root;
    for (size_t i = 0; i < k; ++i) p /= std::string(segs[i]);
    if (::rmdir(p.c_str()) != 0) return;
  }
}

namespace {

// ".{name}.veltrin-XXXXXX" beside `target`: hidden, and never ending in ".jar", so the leftover of
// a killed copy is not taken for a mod. A long name is cut (at a UTF-8 boundary) to keep the
// result within the 255 bytes a name may have.
std::string temp_template_beside(const fs::path& target) {
  std::string name = target.filename().string();
  constexpr size_t kKept = 200;
  if (name.size() > kKept) {
    size_t cut = kKept;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return (target.parent_path() / ("." + name + ".veltrin-XXXXXX")).string();
}

constexpr std::string_view kCopyTmpInfix = ".veltrin-";
constexpr size_t kCopyTmpRandom = 6;  // mkostemp's XXXXXX: letters and digits

// "." + a target's name (possibly cut) + ".veltrin-" + six letters or digits.
bool is_copy_leftover(std::string_view name) {
  if (name.size() < 2 + kCopyTmpInfix.size() + kCopyTmpRandom || name.front() != '.') return false;
  const size_t infix = name.size() - kCopyTmpRandom - kCopyTmpInfix.size();
  if (name.substr(infix, kCopyTmpInfix.size()) != kCopyTmpInfix) return false;
  return std::all_of(name.end() - kCopyTmpRandom, name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Whether every entry of the open folder `fd` (at `rel`) is a regular file `may_delete` lets go or
// a folder holding only such. Links, other kinds, names that are not UTF-8 and folders that
// cannot be read keep the folder.
bool every_file_may_go(UniqueFd fd, const std::string& rel, const MayDelete& may_delete) {
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return false;
  fd.release();  // the folder stream owns it now
  bool all = true;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      all = all && errno == 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (!is_valid_utf8(name) || ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      all = false;
      break;
    }
    const std::string sub = rel + "/" + std::string(name);
    if (S_ISREG(st.st_mode)) {
      all = may_delete && may_delete(sub);
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd inner(
          ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      all = inner && every_file_may_go(std::move(inner), sub, may_delete);
    } else {
      all = false;
    }
    if (!all) break;
  }
  ::closedir(dir);
  return all;
}

// A folder at `root`/`rel` may be removed to make room for a file when it lies inside `root` (a
// folder reached through the player's link is never the update's) and holds only files the
// update may delete.
bool folder_may_go(const fs::path& root, const std::string& rel, const MayDelete& may_delete) {
  const InsideEntry at = look_inside(root, rel);
  if (!at.inside || at.kind != EntryKind::kFolder) return false;
  const fs::path dir = join_relative_path(root, rel);
  Result<UniqueFd> fd = open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  return fd && every_file_may_go(std::move(fd).value(), rel, may_delete);
}

}  // namespace

void CopyLeftovers::before_copy_into(const fs::path& folder) {
  if (!swept_.insert(folder).second) return;
  remove_leftovers(folder, is_copy_leftover);
}

Status copy_file_over(const fs::path& source, const fs::path& target, CopyLeftovers& leftovers) {
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return os_error(EISDIR);
  leftovers.before_copy_into(target.parent_path());
  Result<UniqueFd> in = open_fd(source, O_RDONLY);
  if (!in) return in.error();
  // Created exclusively under a fresh name (mode 0600 until the copy is whole): nothing that
  // stands beside the target, a planted link included, is ever opened.
  std::string tmp = temp_template_beside(target);
  UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out) return os_error(errno);
  Status done = copy_with_mode(in->get(), out.get(), 0777);
  if (done) file_complete(out.get(), target);
  if (Status closed = out.close(); done && !closed) done = closed;
  // rename(2) replaces a file or a link at the target in one step and follows neither.
  if (done && ::rename(tmp.c_str(), target.c_str()) != 0) done = os_error(errno);
  if (!done) ::unlink(tmp.c_str());
  return done;
}

std::string folder_in_the_way_message(const fs::path& folder) {
  return "На месте файла сборки стоит папка с твоими файлами: " + folder.string() +
         ". Перенеси её и попробуй снова";
}

Status replace_file(const fs::path& source, const fs::path& root, const std::string& rel,
                    const MayDelete& may_delete, CopyLeftovers& leftovers) {
  const fs::path target = join_relative_path(root, rel);
  if (copy_target_kind(target) == EntryKind::kFolder) {
    if (!folder_may_go(root, rel, may_delete)) return make_error(folder_in_the_way_message(target));
    std::error_code ec;
    fs::remove_all(target, ec);  // holds no link: `folder_may_go` saw to it
    if (ec) return file_failure(kCannotClearForPackFile, os_error(ec), target);
  }
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return file_failure(kCannotCopyPackFile, os_error(ec), target.parent_path());
    }
  }
  if (Status copied = copy_file_over(source, target, leftovers); !copied) {
    return file_failure(kCannotCopyPackFile, copied.error(), target);
  }
  return ok_status();
}

std::map<std::string, std::string> read_pack_files_index(const fs::path& instance_dir) {
  std::map<std::string, std::string> out;
  json doc =
      read_json_or_empty(instance_dir / std::string(kPackFilesIndexName), kPackListFileMaxBytes);
  if (!doc.is_object()) return out;
  auto files = doc.find("files");
  if (files == doc.end() || !files->is_object()) return out;
  for (auto it = files->begin(); it != files->end(); ++it) {
    auto key = normalize_relative_path(it.key());
    if (!key || key->find_first_of("*?") != std::string::npos) continue;
    if (!it.value().is_string()) continue;
    const std::string& value = it.value().get_ref<const std::string&>();
    if (value.size() != 64) continue;
    out[*key] = ascii_lower(value);
  }
  return out;
}

namespace {

// One run of `apply_pack_files` over the listed pack files (phases 1 and 2 done): phases 3 to 6,
// one method each, in that order.
class PackFilesPass {
 public:
  PackFilesPass(const fs::path& pack_root, const fs::path& instance_dir, const UpdateRules& rules,
                const std::vector<std::string>& game_owned, std::vector<std::string> pack_files)
      : pack_root_(pack_root),
        instance_dir_(instance_dir),
        rules_(rules),
        game_owned_(game_owned),
        pack_files_(std::move(pack_files)),
        pack_set_(pack_files_.begin(), pack_files_.end()),
        old_index_(read_pack_files_index(instance_dir)),
        applying_(patterns_in_use()) {}

  // 3. Files a `replace` pattern owns that the pack no longer ships.
  Status delete_stale() {
    for (const std::string& pattern : applying_) {
      std::vector<std::string> candidates;
      if (Status listed = stale_candidates(pattern, candidates); !listed) return listed;
      for (const std::string& g : candidates) {
        if (!glob_match_path(pattern, g) ||
            classify_pack_path(rules_, g) != PackFileAction::kReplace || pack_set_.count(g) != 0 ||
            !may_delete_unshipped_file(g, old_index_.count(g) != 0)) {
          continue;
        }
        if (Status deleted = delete_inside(instance_dir_, g); !deleted) return deleted;
      }
    }
    return ok_status();
  }

  // Before any change: a player's folder standing where a pack file goes refuses the update now,
  // as the copy pass would when it reached that file, so a refused update changes nothing.
  Status check_no_folder_in_the_way() const {
    const MayDelete may_delete = [this](const std::string& g) { return may_delete_file(g); };
    for (const std::string& f : pack_files_) {
      const PackFileAction action = classify_pack_path(rules_, f);
      if (action == PackFileAction::kSkip || copies_when_absent(action)) continue;
      const fs::path dst = join_relative_path(instance_dir_, f);
      if (copy_target_kind(dst) == EntryKind::kFolder &&
          !folder_may_go(instance_dir_, f, may_delete)) {
        return make_error(folder_in_the_way_message(dst));
      }
    }
    return ok_status();
  }

  // 4. The copy pass; fills the new index.
  Status copy_all(ProgressSink& progress) {
    CopyLeftovers leftovers;
    const MayDelete may_delete = [this](const std::string& g) { return may_delete_file(g); };
    const uint64_t n = pack_files_.size();
    for (uint64_t i = 0; i < n; ++i) {
      progress.step(i + 1, n);
      if (Status copied = copy_one(pack_files_[i], may_delete, leftovers); !copied) return copied;
    }
    return ok_status();
  }

  // 5. Files an earlier version installed that this one dropped, unless the player changed them.
  Status delete_dropped() {
    for (const auto& [k, h] : old_index_) {
      if (pack_set_.count(k) != 0 || is_kept_user_path(k) || is_ignored_path(k, game_owned_) ||
          kept_by_pattern(k)) {
        continue;
      }
      InsideEntry at = look_inside(instance_dir_, k);
      if (!at.inside || at.kind != EntryKind::kFile) continue;
      if (sha256_file_hex(join_relative_path(instance_dir_, k)) != h) continue;
      if (Status deleted = delete_inside(instance_dir_, k); !deleted) return deleted;
    }
    return ok_status();
  }

  // 6. The index, written aside and renamed over.
  Status write_index() const {
    json files = json::object();
    for (const auto& [k, h] : new_index_) files[k] = h;
    const std::string text = dump_compact(json{{"files", files}, {"version", 1}});
    const fs::path index_path = instance_dir_ / std::string(kPackFilesIndexName);
    if (Status written = write_file_atomically(
            index_path, text,
            {.mode = 0644, .exact_mode = true, .max_bytes = kPackListFileMaxBytes});
        !written) {
      return file_failure(kCannotWriteIndex, written.error(), index_path);
    }
    return ok_status();
  }

 private:
  // The `replace` patterns that own some shipped file: only these delete what the pack dropped.
  std::vector<std::string> patterns_in_use() const {
    std::vector<std::string> applying;
    for (const std::string& pattern : rules_.replace) {
      if (std::any_of(pack_files_.begin(), pack_files_.end(), [&](const std::string& f) {
            return glob_match_path(pattern, f) &&
                   classify_pack_path(rules_, f) == PackFileAction::kReplace;
          })) {
        applying.push_back(pattern);
      }
    }
    return applying;
  }

  bool kept_by_pattern(const std::string& k) const {
    return std::any_of(rules_.keep.begin(), rules_.keep.end(),
                       [&](const std::string& p) { return glob_match_path(p, k); });
  }

  // Whether this update deletes the instance file `g` on its own: as stale under a `replace`
  // pattern (phase 3) or as dropped since the last version (phase 5). A folder standing where a
  // pack file goes is removed only when this holds for every file in it.
  bool may_delete_file(const std::string& g) const {
    if (pack_set_.count(g) != 0) return false;
    const auto recorded = old_index_.find(g);
    if (classify_pack_path(rules_, g) == PackFileAction::kReplace &&
        may_delete_unshipped_file(g, recorded != old_index_.end()) &&
        std::any_of(applying_.begin(), applying_.end(),
                    [&](const std::string& p) { return glob_match_path(p, g); })) {
      return true;
    }
    return recorded != old_index_.end() && !is_kept_user_path(g) &&
           !is_ignored_path(g, game_owned_) && !kept_by_pattern(g) &&
           sha256_file_hex(join_relative_path(instance_dir_, g)) == recorded->second;
  }

  // The instance files under the literal start of `pattern` that it may match.
  Status stale_candidates(const std::string& pattern, std::vector<std::string>& candidates) const {
    const std::string prefix = pattern_literal_prefix(pattern);
    if (prefix.empty()) {
      return collect_files_recursive(instance_dir_, "", candidates, is_protected_top_level_name);
    }
    if (is_kept_user_path(prefix)) return ok_status();
    InsideEntry at = look_inside(instance_dir_, prefix);
    if (at.inside && at.kind == EntryKind::kFolder) {
      return collect_files_recursive(instance_dir_, prefix, candidates, never_matches);
    }
    if (at.inside && at.kind == EntryKind::kFile) candidates.push_back(prefix);
    return ok_status();
  }

  // Places the pack file `f` unless what stands there already matches, and records it.
  Status copy_one(const std::string& f, const MayDelete& may_delete, CopyLeftovers& leftovers) {
    const PackFileAction action = classify_pack_path(rules_, f);
    if (action == PackFileAction::kSkip) return ok_status();
    const fs::path src = join_relative_path(pack_root_, f);
    const fs::path dst = join_relative_path(instance_dir_, f);
    auto digest = sha256_file_hex(src);
    if (!digest) return make_error("Не прочитан файл сборки " + f);
    // Linked folders of the player's on the way are followed: the file goes where they lead.
    const EntryKind there = copy_target_kind(dst);
    bool copy = true;
    if (copies_when_absent(action)) {
      copy = there == EntryKind::kMissing;
    } else if (there == EntryKind::kFile) {
      auto src_size = regular_file_size(src);
      auto dst_size = regular_file_size(dst);
      copy = !(src_size && dst_size && *src_size == *dst_size && sha256_file_hex(dst) == digest);
    }
    if (copy) {
      if (Status placed = replace_file(src, instance_dir_, f, may_delete, leftovers); !placed) {
        return placed;
      }
    } else if (there == EntryKind::kFile) {
      // Kept as it is; an earlier run that was killed may have written it without a flush.
      file_kept(dst);
    }
    // Recorded only when a file now stands at the name: a folder or a dangling link left alone
    // is not the pack's file.
    if (action != PackFileAction::kCopyIfMissingUnrecorded &&
        is_regular_file_following_links(dst)) {
      new_index_[f] = *digest;
    }
    return ok_status();
  }

  const fs::path& pack_root_;
  const fs::path& instance_dir_;
  const UpdateRules& rules_;
  const std::vector<std::string>& game_owned_;
  const std::vector<std::string> pack_files_;  // sorted
  const std::set<std::string> pack_set_;
  const std::map<std::string, std::string> old_index_;
  const std::vector<std::string> applying_;
  std::map<std::string, std::string> new_index_;
};

}  // namespace

Status apply_pack_files(const fs::path& pack_root, const fs::path& instance_dir,
                        const UpdateRules& rules, const std::vector<std::string>& game_owned,
                        ProgressSink& progress, const std::function<Status()>& before_change) {
  // 1. The instance folder.
  std::error_code ec;
  fs::create_directories(instance_dir, ec);
  if (ec) return file_failure(kCannotCreateInstance, os_error(ec), instance_dir);

  // 2. The pack's files, sorted; names compare exactly (see the header).
  std::vector<std::string> pack_files;
  if (Status listed =
          collect_files_recursive(pack_root, "", pack_files, matches_ignored_path(game_owned));
      !listed) {
    return listed;
  }
  std::sort(pack_files.begin(), pack_files.end());

  PackFilesPass pass(pack_root, instance_dir, rules, game_owned, std::move(pack_files));
  if (Status fits = pass.check_no_folder_in_the_way(); !fits) return fits;
  if (before_change) {
    if (Status ready = before_change(); !ready) return ready;
  }
  if (Status deleted = pass.delete_stale(); !deleted) return deleted;
  if (Status copied = pass.copy_all(progress); !copied) return copied;
  if (Status deleted = pass.delete_dropped(); !deleted) return deleted;
  return pass.write_index();
}

}  // namespace veltrin
