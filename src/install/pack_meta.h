// "pack-meta.json", the record that marks an installed pack, and the small readers that judge an
// installed pack and order pack versions. The install driver writes the record last, straight
// into place, so a failed install never looks current; readiness, the state snapshot and the
// play job read it.
//
// No state; every reader treats a missing or unreadable file as absent and never fails. Any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace veltrin {

// The install layout this launcher writes; an instance with another layout is never current.
inline constexpr std::string_view kPackLayout = "5";

struct PackMeta {
  std::string installed_version;  // the pack version
  int64_t build = 1;
  std::string id;
  std::string name;
  std::string minecraft;  // the installed game version
  std::string forge;      // the installed Forge version
};

// {"build", "forge", "id", "installed_version", "layout": "5", "minecraft", "name"}.
json pack_meta_to_json(const PackMeta& meta);

// Writes `meta` as one line of compact JSON into <instance_dir>/"pack-meta.json", straight into
// place (this write is itself the install's commit point).
Status write_pack_meta(const std::filesystem::path& instance_dir, const PackMeta& meta);

// The installed version (trimmed, never empty) and build (1 when "build" is not an integer
// within the signed 64-bit range) from "pack-meta.json", or none.
struct InstalledPack {
  std::string version;
  int64_t build = 1;
};
std::optional<InstalledPack> read_pack_meta(const std::filesystem::path& instance_dir);

// Entries of `folder` of any kind whose extension (what follows the last "." that is not the
// name's first character) is "jar" in any ASCII case; 0 for an unreadable folder.
uint64_t count_jar_files(const std::filesystem::path& folder);

// True when the instance holds the given pack version and build in the current layout: at least
// 10 entries with the exact lower-case extension "jar" in "mods", and "pack-meta.json" recording
// exactly `version`, the integer `build` and layout "5". Callers pass a pack context's
// `instance_dir`, `version` and `build`.
bool pack_is_current(const std::filesystem::path& instance_dir, std::string_view version,
                     int64_t build);

// Every maximal run of ASCII digits as a number, in order; runs too large for 64 bits are left
// out.
std::vector<uint64_t> version_numbers(std::string_view text);

enum class VersionOrder { kLess, kEqual, kGreater };

// Compares the digit runs position by position (a missing run counts as 0), then the builds.
VersionOrder compare_versions(std::string_view version1, int64_t build1, std::string_view version2,
                              int64_t build2);

}  // namespace veltrin
