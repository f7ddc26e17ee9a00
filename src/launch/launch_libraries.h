// The libraries of a launch: the Java runtime's architecture, which native jars are unpacked into
// the natives folder for it, and the class path, all from the launch profile's "libraries".
//
// Reads the file system (the Java executable's first bytes, whether library files exist) but
// writes nothing; unpacking the planned jars is the launch's own step. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/platform_values.h"

namespace veltrin {

// "arm64" or "x64" from the first bytes of an executable in the platform's format: Mach-O
// "arm64" needs the thin magic 0xFEEDFACE/0xFEEDFACF and CPU type 0x0100000C (both little-endian);
// ELF "arm64" needs `e_machine` 0xB7 in the file's own byte order. Everything else is "x64".
std::string_view architecture_from_header(std::string_view head, const PlatformValues& platform);

// The same for the Java executable's first bytes; an unreadable or short file gives "x64".
std::string_view java_architecture(const std::filesystem::path& java,
                                   const PlatformValues& platform);

// <game root>/natives/<version id>-<architecture>
std::filesystem::path natives_folder(const std::filesystem::path& game_root,
                                     std::string_view version_id, std::string_view arch);

// Whether a library whose relative path contains "natives" is unpacked for `arch`: decided by the
// first of the platform's natives tags that its file name contains; a name with none of them is
// unpacked for every architecture.
bool natives_jar_wanted(std::string_view file_name, std::string_view arch,
                        const PlatformValues& platform);

// The flat name a jar entry is unpacked under: its last "/"-separated component when that ends
// in the extension "so", "dylib" or "dll" exactly (".so" alone has no extension); else none.
// The caller has already passed over entry names that are not safe relative paths.
std::optional<std::string> native_library_name(std::string_view entry_name);

// False when the entry (with "\" read as "/") is the game's own jar `jar_name` or lies below
// "/versions/<minecraft_version>/".
bool keep_classpath_entry(std::string_view jar_name, std::string_view minecraft_version,
                          std::string_view entry);

struct LibraryPlan {
  // Native jars to unpack for the architecture, in profile order; each an existing regular file.
  std::vector<std::filesystem::path> natives_jars;
  // Absolute paths of the existing library jars in profile order (parent's first), without the
  // game's own jars; paths as UTF-8 text, invalid sequences replaced by U+FFFD.
  std::vector<std::string> classpath;
};

// Walks the profile's "libraries": skips those the rules exclude for the platform or that have no
// usable relative path (`library_relative_path`), plans the native jars for `arch` and builds the
// class path. Missing files are left out without a message.
LibraryPlan plan_libraries(const json& profile, const std::filesystem::path& game_root,
                           std::string_view minecraft_version, std::string_view arch,
                           const PlatformValues& platform);

// The entries joined with ":" (an empty list gives an empty text).
std::string join_classpath(const std::vector<std::string>& entries);

}  // namespace veltrin
