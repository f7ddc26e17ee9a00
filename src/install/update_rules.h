// Update rules: per relative path of a pack, what an update may do with the player's copy. This
// unit holds the rules record, its JSON form (read and written back) and the normalisation of
// every relative path that comes from a pack, a rule or "pack-files.json".
// Pure functions on texts; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrin {

enum class RulesOrigin : uint8_t { kPackRules = 0, kBuiltinFolders = 1, kUpdatePaths = 2 };

struct UpdateRules {
  std::vector<std::string> replace;      // paths the pack owns
  std::vector<std::string> merge;        // updated from the pack; the player's extra files stay
  std::vector<std::string> add_missing;  // seeded only when absent
  std::vector<std::string> keep;         // never overwritten, never deleted
  RulesOrigin origin = RulesOrigin::kPackRules;

  bool operator==(const UpdateRules&) const = default;
};

// Trimmed, "\" turned into "/", empty and "." segments dropped. None for an empty result, a
// leading "/", a ":" or NUL anywhere, or a ".." segment.
std::optional<std::string> normalize_relative_path(std::string_view text);

// The patterns under `key`: a text (one per line; "\r\n" counts as one break) or an array of
// texts (other items ignored), each normalised (refused ones dropped), exact duplicates dropped.
std::vector<std::string> read_rule_list(const json& object, std::string_view key);

// None when `value` is not an object or all four lists come out empty; origin `kPackRules`.
std::optional<UpdateRules> parse_update_rules(const json& value);

// {"add_missing": [...], "keep": [...], "merge": [...], "replace": [...]}, all four present.
json update_rules_to_json(const UpdateRules& rules);

}  // namespace veltrin
