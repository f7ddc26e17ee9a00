// Whether an installed pack is current, and the small readers that judge it: the jars in "mods",
// the record of "pack-meta.json" (config/pack_meta_file.h, its one reader and writer) against a
// pack version, and the order of two versions.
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

#include "config/pack_meta_file.h"
#include "core/json.h"
#include "core/result.h"

namespace veltrin {

// Entries of `folder` of any kind whose extension (what follows the last "." that is not the
// name's first character) is "jar" in any ASCII case; 0 for an unreadable folder.
uint64_t count_jar_files(const std::filesystem::path& folder);

// True when the instance holds the given pack version and build in the current layout: at least
// 10 entries with the exact lower-case extension "jar" in "mods", and "pack-meta.json" recording
// exactly `version`, the integer `build` and layout "5". Callers pass a pack context's
// `instance_dir`, `version` and `build`.
bool pack_is_current(const std::filesystem::path& instance_dir, std::string_view version,
                     int64_t build);
// The same with the instance's "pack-meta.json" as already read.
bool pack_is_current(const std::filesystem::path& instance_dir, const PackMetaRecord& meta,
                     std::string_view version, int64_t build);

// Every maximal run of ASCII digits as a number, in order; runs too large for 64 bits are left
// out.
std::vector<uint64_t> version_numbers(std::string_view text);

enum class VersionOrder { kLess, kEqual, kGreater };

// Compares the digit runs position by position (a missing run counts as 0), then the builds.
VersionOrder compare_versions(std::string_view version1, int64_t build1, std::string_view version2,
                              int64_t build2);

}  // namespace veltrin
