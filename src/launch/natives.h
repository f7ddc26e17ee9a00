// The natives folder of a launch: recreated empty at every launch and filled with the native
// libraries (".so", ".dylib", ".dll") of the planned natives jars, flat under their file names.
//
// Runs on the play thread; one launch at a time recreates a given natives folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace veltrin {

// Whether a jar entry name may be unpacked at all: no NUL, not rooted ("/" or "\"), and never
// climbing above the archive's root through ".." segments ("\" counts as a separator).
bool is_safe_entry_name(std::string_view name);

// Deletes `dir` with everything in it (a failure is ignored) and creates it again with its
// missing parents. Fails with the system's error text when the creation fails.
Status recreate_natives_folder(const std::filesystem::path& dir);

// Copies every native library of the jar into `natives_dir` under its last path component, in
// archive order (a later entry of the same name overwrites an earlier one), in 8 KiB pieces, each
// file created or truncated with 0666 less the umask. Unsafe names and every other entry are
// passed over. The jar's unpacking stops at the first failure (an entry that cannot be opened, a
// target that cannot be created, a read error such as a CRC-32 mismatch, a write error); the
// error is returned for the log and the launch goes on. A jar that cannot be opened as a ZIP
// archive is an error too, unpacking nothing.
Status unpack_natives_jar(const std::filesystem::path& jar,
                          const std::filesystem::path& natives_dir);

}  // namespace veltrin
