/*
 * Reads lists of wildcard patterns and turns a relative path into one update action by its text
 * alone. Lists from JSON and from "update_paths" go through `normalize_relative_path` before they
 * are stored. `classify_pack_path` tests the player's names first, then the four lists in a fixed
 * order, then falls back on the rules' origin. Matching descends from leading folders
 * (`glob_match_path`) to segments (`match_glob_segments`) to bytes (`match_wildcard_segment`). The
 * remaining functions are path tests that do not depend on a rules record.
 */
#include "config/update_rules.h"

#include <algorithm>

#include "core/file_io.h"
#include "core/text.h"
#include "security/relative_path.h"

namespace veltrin {
namespace {

// Without a "/" `find` gives npos, and `substr` then returns the whole path.
std::string_view first_segment(std::string_view path) { return path.substr(0, path.find('/')); }

template <size_t N>
bool in_table(std::string_view name, const std::array<std::string_view, N>& table) {
  return std::any_of(table.begin(), table.end(),
                     [&](std::string_view entry) { return ascii_iequals(name, entry); });
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view path) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match_path(p, path); });
}

UpdateRules builtin_rules() {
  UpdateRules rules;
  rules.replace.assign(kBuiltinUpdateFolders.begin(), kBuiltinUpdateFolders.end());
  // The origin matters beyond the list: it makes `classify_pack_path` merge paths that no folder
  // covers.
  rules.origin = RulesOrigin::kBuiltinFolders;
  return rules;
}

// Bytes outside A-Z stay as they are whatever the locale, so non-ASCII letters match only in the
// same case.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<std::string> read_rule_list(const json& obj, std::string_view key) {
  std::vector<std::string> candidates;
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      size_t start = 0;
      // For "mods\nconfig" (11 bytes) the lines start at 0 and 5; the last sets `start` to 12,
      // which ends the loop.
      while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t line_end = end;
        // A "\r" is cut only in front of a newline; one that ends the text stays in the candidate.
        if (end < text.size() && line_end > start && text[line_end - 1] == '\r') --line_end;
        candidates.push_back(text.substr(start, line_end - start));
        start = end + 1;
      }
    } else if (it != obj.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (item.is_string()) candidates.push_back(item.get<std::string>());
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    auto pattern = normalize_relative_path(candidate);
    // Compared after normalising, so two spellings of one pattern count once. The first keeps its
    // place.
    if (pattern && std::find(out.begin(), out.end(), *pattern) == out.end()) {
      out.push_back(std::move(*pattern));
    }
  }
  return out;
}

std::optional<UpdateRules> parse_update_rules(const json& value) {
  if (!value.is_object()) return std::nullopt;
  UpdateRules rules;
  rules.replace = read_rule_list(value, "replace");
  rules.merge = read_rule_list(value, "merge");
  rules.add_missing = read_rule_list(value, "add_missing");
  rules.keep = read_rule_list(value, "keep");
  rules.origin = RulesOrigin::kPackRules;
  // Tested after refused patterns are gone, so an object with only refused ones counts as having
  // no rules.
  if (rules.replace.empty() && rules.merge.empty() && rules.add_missing.empty() &&
      rules.keep.empty()) {
    return std::nullopt;
  }
  return rules;
}

// The origin is not written; non-empty rules read back through `parse_update_rules` get
// `kPackRules`.
json update_rules_to_json(const UpdateRules& rules) {
  return json{
      {"add_missing", rules.add_missing},
      {"keep", rules.keep},
      {"merge", rules.merge},
      {"replace", rules.replace},
  };
}

UpdateRules update_rules_from_paths(const std::vector<std::string>& paths, bool fresh) {
  // A first install ignores the list, because under `kUpdatePaths` unlisted files are skipped and
  // would never arrive.
  if (fresh || paths.empty()) return builtin_rules();
  for (const auto& p : paths) {
    // One "*" anywhere replaces the whole list, its other entries included.
    if (trim_ws(p) == "*") return builtin_rules();
  }
  UpdateRules rules;
  for (const auto& p : paths) {
    // If every entry is refused, `replace` stays empty and the origin still makes unmatched paths
    // skipped.
    if (auto n = normalize_relative_path(p)) rules.replace.push_back(std::move(*n));
  }
  rules.origin = RulesOrigin::kUpdatePaths;
  return rules;
}

PackFileAction classify_pack_path(const UpdateRules& rules, std::string_view path) {
  // Comes before the lists so that no pack rule can reach the player's data: "saves" under
  // `replace` has no effect.
  if (is_kept_user_path(path)) {
    bool top_level = path.find('/') == std::string_view::npos;
    if (top_level && (ascii_iequals(path, "servers.dat") || ascii_iequals(path, "options.txt"))) {
      return PackFileAction::kCopyIfMissingUnrecorded;
    }
    return PackFileAction::kSkip;
  }
  // The first matching list wins. With "config" in `replace` and "config/a.toml" in `keep`, that
  // one file is kept and the rest of the folder replaced.
  if (any_matches(rules.keep, path)) return PackFileAction::kKeep;
  if (any_matches(rules.replace, path)) return PackFileAction::kReplace;
  if (any_matches(rules.merge, path)) return PackFileAction::kMerge;
  if (any_matches(rules.add_missing, path)) return PackFileAction::kAddMissing;
  switch (rules.origin) {
    case RulesOrigin::kPackRules:
      return PackFileAction::kAddMissing;
    case RulesOrigin::kBuiltinFolders:
      return PackFileAction::kMerge;
    case RulesOrigin::kUpdatePaths:
      return PackFileAction::kSkip;
  }
  return PackFileAction::kSkip;
}

bool glob_match_path(std::string_view pattern, std::string_view path) {
  auto pat = path_segments(pattern);
  auto segs = path_segments(path);
  std::span<const std::string_view> all(segs);
  for (size_t k = 1; k <= segs.size(); ++k) {
    if (match_glob_segments(pat, all.first(k))) return true;
  }
  return false;
}

bool match_glob_segments(std::span<const std::string_view> pattern,
                         std::span<const std::string_view> path) {
  // matched[i][j]: pattern[i..] matches path[j..]. Filled from the end, so a pattern of many
  // "**" costs pattern length times path length instead of exploring every split.
  const size_t np = pattern.size(), ns = path.size();
  std::vector<std::vector<char>> matched(np + 1, std::vector<char>(ns + 1, 0));
  // An exhausted pattern matches only an exhausted path; the rest of this row stays 0.
  matched[np][ns] = 1;
  for (size_t i = np; i-- > 0;) {
    if (pattern[i] == "**") {
      matched[i][ns] = matched[i + 1][ns];
      for (size_t j = ns; j-- > 0;) matched[i][j] = matched[i + 1][j] || matched[i][j + 1];
    } else {
      // Column `ns` stays 0, since an ordinary pattern segment needs a path segment to consume.
      for (size_t j = 0; j < ns; ++j) {
        matched[i][j] = matched[i + 1][j + 1] && match_wildcard_segment(pattern[i], path[j]);
      }
    }
  }
  return matched[0][0] != 0;
}

bool match_wildcard_segment(std::string_view pattern, std::string_view text) {
  // Backtracks only to the last "*": enough to decide the match, and linear in practice.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the byte comparison, or a "*" in the text would use up the wildcard as a plain
    // byte.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last "*" swallow one more byte and retries. "*ab" on "aab" fails at the second
      // "a", restarts with `mark` 1 and then matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Anything left besides "*" still needs text: "jar?" does not match "jar".
  return p == pattern.size();
}

bool is_kept_user_path(std::string_view path) {
  return in_table(first_segment(path), kKeptUserPaths);
}

bool is_user_content_path(std::string_view path) {
  std::string_view first = first_segment(path);
  return is_kept_user_path(path) || ascii_iequals(first, "shaderpacks") ||
         ascii_iequals(first, "resourcepacks");
}

bool is_ignored_path(std::string_view path, const std::vector<std::string>& extra_names) {
  for (auto seg : path_segments(path)) {
    if (ascii_iequals(seg, "__macosx") || ascii_iequals(seg, ".git")) return true;
  }
  std::string_view first = first_segment(path);
  // Unlike the two names above, these count only as the first segment.
  for (const auto& name : extra_names) {
    if (ascii_iequals(first, name)) return true;
  }
  std::string lower = ascii_lower(path);
  for (auto prefix : kIgnoredPathPrefixes) {
    std::string p = ascii_lower(prefix);
    // The added "/" keeps "logs" from covering "logs2/a.txt".
    if (lower == p || lower.starts_with(p + "/")) return true;
  }
  return false;
}

std::string pattern_literal_prefix(std::string_view pattern) {
  std::string out;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view seg = pattern.substr(start, end - start);
    if (seg.find_first_of("*?") != std::string_view::npos) break;
    if (!out.empty()) out += '/';
    out += seg;
    start = end + 1;
  }
  return out;
}

bool may_delete_unshipped_file(std::string_view path, bool recorded) {
  std::string_view first = first_segment(path);
  bool player_content =
      ascii_iequals(first, "shaderpacks") || ascii_iequals(first, "resourcepacks");
  // Names in `kKeptUserPaths` are not considered here: "saves/a" gives true, so this test alone
  // does not protect them.
  return !player_content || recorded;
}

bool never_matches(std::string_view) { return false; }

bool is_protected_top_level_name(std::string_view path) {
  // Accepts "saves" but not "saves/a"; a walk that leaves out the folder never gets to its
  // contents.
  return path.find('/') == std::string_view::npos && is_kept_user_path(path);
}

PathFilter matches_ignored_path(std::vector<std::string> extra_names) {
  // The filter owns the names, so it can outlive the caller's list.
  return [names = std::move(extra_names)](std::string_view path) {
    return is_ignored_path(path, names);
  };
}

}  // namespace veltrin
