// The list of the Java runtime's files, kept beside the runtime folder the launcher provides
// ("<game root>/runtime/temurin-17-x64.files.json"): made from what tar unpacked, before the
// runtime is put in place, and read back by a repair, which provides Java again unless the
// folder holds exactly what the list names. `java -version` cannot tell: a damaged library
// ("lib/libnio.so") or a module image cut short ("lib/modules") still answers 17.
//
// The list names every regular file below the runtime folder by its path there, with its size
// and SHA-1, and every link with its target; folders are not listed. A tree matches when it
// holds those files and links and nothing else but folders (a file or link nobody listed
// differs, as does any other kind of entry). Files are hashed on one thread per core, the
// calling thread among them. Runs on the thread that calls it (the install job's); no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "core/result.h"

namespace veltrin {

// What the list may weigh on disk: a runtime of some 300 files lists in about 40 KB; a longer
// file is no list.
inline constexpr uint64_t kRuntimeFileListMaxBytes = 4u << 20;

// <game root>/runtime/temurin-17-x64.files.json
std::filesystem::path runtime_file_list_path(const std::filesystem::path& game_root);

// The list of the tree at `dir` as compact JSON, within its cap. Fails (the detail names the
// path) when an entry cannot be read or hashed, is of another kind than a file, a link or a
// folder, or the list would pass its cap.
Result<std::string> list_runtime_files(const std::filesystem::path& dir);

// Writes the list durably: aside and renamed over, synced, then its folder. The error is the
// system's, for the caller to wrap.
Status write_runtime_file_list(const std::filesystem::path& game_root, const std::string& list);

// The runtime folder below `game_root` holds exactly what its list names, every file of its size
// and SHA-1. False when there is no list (a runtime an older launcher provided), it cannot be
// read within its cap, anything differs, or `stop` is requested before the check ends.
bool runtime_matches_file_list(const std::filesystem::path& game_root,
                               const std::stop_token& stop = {});

}  // namespace veltrin
