// The natives folder of a launch: recreated empty at every launch and filled with the native
// libraries (".so", ".dylib", ".dll") of the planned natives jars, flat under their file names.
//
// Runs on the play thread; one launch at a time recreates a given natives folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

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

// The most the native libraries of one launch may declare in all; real ones take a few MB.
inline constexpr uint64_t kNativesMaxBytes = uint64_t{256} << 20;

// Unpacks the native libraries of `jars`, in order, into `natives_dir` (recreated empty before)
// as `unpack_natives_jar` does, under the checks of the pack's extraction (archive/extract.h):
// the sizes the entries to be written declare, more than `kNativesMaxBytes` in all ("Библиотеки
// игры (natives) слишком большие: {size}, а допустимо не больше {cap}. Напиши администрации.")
// or more than the disk's room or free inodes with the extraction's margins, are refused before
// anything is written, and no entry yields more than it declares. A jar that cannot be read stops
// only its own unpacking: logged, the launch goes on. A refusal, or a target that cannot be
// created or written ("Не удалось распаковать библиотеки игры: {cause}"), ends the launch: the
// error, `natives_dir` removed with what was written.
Status unpack_natives(const std::vector<std::filesystem::path>& jars,
                      const std::filesystem::path& natives_dir);

}  // namespace veltrin
