// Update rules: what a pack update does with each relative path of a pack, so that the pack's own
// files stay current while the player's worlds, options, screenshots and map data survive.
//
// A rules record comes from a pack's (or the configuration's) "update_rules" object, from the
// pack's "update_paths" list, or from the built-in list of pack-owned folders. This unit reads
// and writes the JSON form, matches the wildcard patterns and classifies paths; it never touches
// the file system. Pure functions and constant tables; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "security/relative_path.h"  // normalize_relative_path, used for every pattern

namespace veltrin {

enum class RulesOrigin : uint8_t {
  kPackRules = 0,       // an "update_rules" object
  kBuiltinFolders = 1,  // built from the built-in folder list
  kUpdatePaths = 2,     // built from the pack's "update_paths"
};

// What an update does with the pack's file at one path.
enum class PackFileAction : uint8_t {
  kSkip = 0,                     // not copied, not recorded
  kCopyIfMissingUnrecorded = 1,  // copied only when absent; never recorded
  kKeep = 2,                     // copied only when absent; recorded
  kReplace = 3,     // copied unless identical; recorded; drives deletion of files no longer shipped
  kMerge = 4,       // copied unless identical; recorded
  kAddMissing = 5,  // copied only when absent; recorded
};

// Each list holds normalised relative patterns ("*", "?" within a segment, "**" as a whole
// segment) in the order read.
struct UpdateRules {
  std::vector<std::string> replace;
  std::vector<std::string> merge;
  std::vector<std::string> add_missing;
  std::vector<std::string> keep;
  RulesOrigin origin = RulesOrigin::kPackRules;

  bool operator==(const UpdateRules&) const = default;
};

// Top-level names that belong to the player (ASCII case-insensitive).
inline constexpr std::array<std::string_view, 15> kKeptUserPaths = {
    "saves",       "screenshots",   "xaero",       "XaeroWaypoints", "XaeroWorldMap",
    "journeymap",  "schematics",    "options.txt", "optionsof.txt",  "optionsshaders.txt",
    "servers.dat", "crash-reports", "logs",        "pack-meta.json", "pack-files.json",
};

// Folders the pack owns when it names no rules of its own.
inline constexpr std::array<std::string_view, 12> kBuiltinUpdateFolders = {
    "mods",
    "config",
    "kubejs",
    "resourcepacks",
    "defaultconfigs",
    "moonlight-global-datapacks",
    "server-resource-packs",
    "fancymenu_data",
    "patchouli_books",
    "CustomSkinLoader",
    "global_packs",
    "shaderpacks",
};

// Paths (each with everything under it) that a pack tree never contributes.
inline constexpr std::array<std::string_view, 7> kIgnoredPathPrefixes = {
    "logs",
    "crash-reports",
    ".mixin.out",
    "local/crash_assistant",
    "servers.dat_old",
    "fancymenu_data/fancymenu_temp",
    "fancymenu_data/last_world.fmdata",
};

// The list under `key` of a JSON object: a text with one pattern per line or an array of texts;
// each normalised (refused ones dropped), exact duplicates dropped. Missing or other kinds: empty.
std::vector<std::string> read_rule_list(const json& obj, std::string_view key);

// None for a non-object or when all four lists come out empty; else origin `kPackRules`.
std::optional<UpdateRules> parse_update_rules(const json& value);

// {"add_missing": [...], "keep": [...], "merge": [...], "replace": [...]}, all four present.
json update_rules_to_json(const UpdateRules& rules);

// Rules for a pack without an "update_rules" record. `fresh`: a first install.
UpdateRules update_rules_from_paths(const std::vector<std::string>& paths, bool fresh);

PackFileAction classify_pack_path(const UpdateRules& rules, std::string_view path);

// True when `pattern` matches `path` itself or one of its leading folders ("config" matches
// "config/forge/client.toml"). An empty path matches nothing.
bool glob_match_path(std::string_view pattern, std::string_view path);
bool match_glob_segments(std::span<const std::string_view> pattern,
                         std::span<const std::string_view> path);
// "*" any run of bytes, "?" one byte, other bytes equal after ASCII lower-casing.
bool match_wildcard_segment(std::string_view pattern, std::string_view text);

// The first segment is one of `kKeptUserPaths`.
bool is_kept_user_path(std::string_view path);
// `is_kept_user_path`, or the first segment is "shaderpacks" or "resourcepacks".
bool is_user_content_path(std::string_view path);
// A "__macosx" or ".git" segment anywhere, a first segment among `extra_names`, or a path at or
// below one of `kIgnoredPathPrefixes`; all ASCII case-insensitive.
bool is_ignored_path(std::string_view path, const std::vector<std::string>& extra_names);

// The segments before the first one holding "*" or "?", joined with "/"; possibly empty.
std::string pattern_literal_prefix(std::string_view pattern);

// Whether the deletion of files that a `replace` pattern covers but the new pack version does
// not ship may remove `path`. The built-in rules own "resourcepacks" and "shaderpacks", where
// players also put packs of their own: there a file goes only when the pack installed it, that
// is when it is `recorded` in the previous "pack-files.json". Elsewhere the rules decide alone.
bool may_delete_unshipped_file(std::string_view path, bool recorded);

// Skip filters for the folder walk: true means "leave this entry out (and do not enter it)".
using PathFilter = std::function<bool(std::string_view)>;
bool never_matches(std::string_view path);
// A top-level name (no "/") that `is_kept_user_path` accepts.
bool is_protected_top_level_name(std::string_view path);
PathFilter matches_ignored_path(std::vector<std::string> extra_names);

}  // namespace veltrin
