/*
 * Deletes a pack's installed files from its instance folder, spares the user's own and counts what
 * went. clear_pack_files first collects names, from the bookkeeping files, "mods" and the places
 * the replace rules point to, then filters and orders them, and only then deletes, looking at each
 * entry once more. clear_files_command runs this for the selected pack while it holds job_busy.
 */
#include "install/clear_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "config/pack_context.h"
#include "config/pack_meta_file.h"
#include "core/launcher_log.h"
#include "core/launcher_state.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "install/install_commands.h"
#include "install/pack_files.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

// Without a slash, find gives npos and the whole path is compared, so "ShaderPacks" matches
// "shaderpacks" just as "ShaderPacks/a.zip" does.
bool first_segment_is(std::string_view path, std::string_view name) {
  return ascii_iequals(path.substr(0, path.find('/')), name);
}

bool is_regular_following(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_bookkeeping(std::string_view t) {
  return t == kPackMetaFileName || t == kPackFilesIndexName;
}

}  // namespace

Result<uint64_t> clear_pack_files(const fs::path& instance_dir,
                                  const std::optional<UpdateRules>& given) {
  struct stat st;
  // A missing folder is a success with nothing removed, not an error.
  if (::stat(instance_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return uint64_t{0};
  const UpdateRules rules =
      given ? *given : *parse_update_rules(json{{"replace", json::array({"mods"})}});

  std::vector<std::string> targets;
  std::set<std::string> listed;
  for (std::string_view name : {kPackMetaFileName, kPackFilesIndexName}) {
    if (is_regular_following(instance_dir / name)) {
      targets.emplace_back(name);
      listed.emplace(name);
    }
  }

  // A place to search. Without a pattern, everything below start is a candidate; with one, a file
  // must also match it and be classified as kReplace.
  struct Root {
    std::string start;
    std::optional<std::string> pattern;
  };
  std::vector<Root> roots = {{"mods", std::nullopt}};
  for (const std::string& p : rules.replace) {
    std::string prefix = pattern_literal_prefix(p);
    // An empty prefix would make the whole instance folder the starting point, so such a pattern
    // adds no root.
    if (!prefix.empty() && !is_user_content_path(prefix)) roots.push_back({prefix, p});
  }

  for (const Root& root : roots) {
    std::vector<std::string> files;
    // A start that is neither a folder nor a file inside the instance folder leaves the list
    // empty, and the root adds nothing.
    InsideEntry at = look_inside(instance_dir, root.start);
    if (at.inside && at.kind == EntryKind::kFolder) {
      if (Status walked = collect_files_recursive(instance_dir, root.start, files, never_matches);
          !walked) {
        return walked.error();
      }
    } else if (at.inside && at.kind == EntryKind::kFile) {
      files.push_back(root.start);
    }
    for (const std::string& f : files) {
      if (is_kept_user_path(f) || first_segment_is(f, "shaderpacks") ||
          first_segment_is(f, "resourcepacks")) {
        continue;
      }
      // A keep rule wins over every root, "mods" included.
      if (std::any_of(rules.keep.begin(), rules.keep.end(),
                      [&](const std::string& k) { return glob_match_path(k, f); })) {
        continue;
      }
      bool owned = !root.pattern || (glob_match_path(*root.pattern, f) &&
                                     classify_pack_path(rules, f) == PackFileAction::kReplace);
      // Exact names: on Linux two names that differ in letter case are two files.
      if (owned && listed.insert(f).second) targets.push_back(f);
    }
  }
  std::sort(targets.begin(), targets.end());
  // The readiness marker goes first: a clear that fails or is killed part-way leaves a pack that
  // no longer counts as installed, so the next play installs it again instead of starting it with
  // files missing.
  std::stable_partition(targets.begin(), targets.end(),
                        [](const std::string& t) { return t == kPackMetaFileName; });

  uint64_t removed = 0;
  for (const std::string& t : targets) {
    if (is_bookkeeping(t)) {
      // Removing the name (a link included) is what un-marks the pack; nothing is followed.
      if (!is_regular_following(instance_dir / t)) continue;
    } else {
      if (is_user_content_path(t)) continue;
      // The tree may have changed since the names were collected, so the entry is checked again
      // right before its removal; a skipped one is not counted.
      InsideEntry at = look_inside(instance_dir, t);
      if (!at.inside || at.kind != EntryKind::kFile) continue;
    }
    const fs::path path = join_relative_path(instance_dir, t);
    // The first failure ends the run, and files removed before it stay removed.
    if (Status gone = remove_file_forcing(path); !gone)
      return deletion_failure(t, gone.error(), path);
    remove_empty_parents(instance_dir, t);
    ++removed;
  }
  return removed;
}

Result<json> clear_files_command(const AppHandlePtr&) {
  // The exchange tests and sets the flag in one step, so two callers cannot both get through. A
  // refused caller leaves it set, since it belongs to the running job.
  if (job_busy.exchange(true)) return make_error(kJobBusyText);
  // Holds a value only so that it can outlive the try block; it is assigned before it is read.
  Result<uint64_t> cleared = make_error("");
  try {
    PackContext ctx = selected_pack_context();
    cleared = clear_pack_files(ctx.instance_dir, ctx.update_rules);
  } catch (...) {
    // Without this reset an exception would leave the flag set, and later calls would be refused
    // as busy.
    job_busy = false;
    throw;
  }
  job_busy = false;
  if (!cleared) {
    // The page shows the sentence; the file and the system's words are for the log.
    append_launcher_log("очистка файлов: " + cleared.error().message +
                        " | подробности: " + cleared.error().detail);
    return cleared.error();
  }
  return json{{"ok", true}, {"removed", *cleared}, {"state", current_launcher_state()}};
}

}  // namespace veltrin
