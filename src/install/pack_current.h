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

// The one jar rule: a name whose extension (what follows its last ".", when that "." is not the
// name's first character) is "jar", in lower case only (`kExact`: the readiness marker and the
// mods list) or in any ASCII case (`kAnyCase`: counting the jars of a pack or an instance).
enum class JarCase { kExact, kAnyCase };
bool is_jar_name(std::string_view name, JarCase letter_case);

// An instance whose "mods" holds fewer jars than this is no installed pack: it is installed
// afresh, not updated, and neither counts as current nor looks installed.
inline constexpr uint64_t kInstalledPackJars = 10;
// A pack's "mods" ships at least this many jars: the pack root is the folder whose "mods" holds
// them, and an install that leaves fewer found no mods in its archive.
inline constexpr uint64_t kPackJars = 5;

// Entries of `folder` of any kind that are jars in any case (`JarCase::kAnyCase`); 0 for an
// unreadable folder.
uint64_t count_jar_files(const std::filesystem::path& folder);

// True when the instance holds the given pack version and build in the current layout: at least
// `kInstalledPackJars` entries in "mods" that are jars in lower case (`JarCase::kExact`), and
// "pack-meta.json" recording exactly `version`, the integer `build` and layout "5". Callers pass a
// pack context's `instance_dir`, `version` and `build`.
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
