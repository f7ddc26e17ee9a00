// Clearing a pack's installed files from its instance folder so the next play installs it
// afresh, while the player's own data stays: the bookkeeping files "pack-meta.json" and
// "pack-files.json", every file under "mods" and every file the pack's `replace` rules own go;
// kept user paths, "shaderpacks", "resourcepacks" and `keep` patterns protect. Folders emptied by
// it are pruned. "pack-meta.json" goes first, so a clear cut short leaves a pack that no longer
// counts as installed. Links are never followed: a linked folder is not entered and nothing is
// deleted through one. Names compare exactly, so "mods/A.jar" and "mods/a.jar" are both removed.
//
// `clear_files_command` (install/install_commands.h) holds `job_busy` while it runs, so no
// install or game works on the folder meanwhile. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "config/update_rules.h"
#include "core/result.h"

namespace veltrin {

inline constexpr char kJobBusyText[] =
    "Сейчас идёт установка, обновление или игра — дождись окончания";

// Deletes the pack's files from `instance_dir` under `rules` (none: `replace` holding "mods");
// the number of files deleted, "pack-meta.json" first, then the rest in byte order. A missing
// instance folder deletes nothing. Error: a failed walk or "Не удалось удалить {relative path}:
// {cause}" (`deletion_failure`), the path and the system's text as detail (files deleted before it
// stay deleted). `clear_files_command` logs the failure it answers with.
Result<uint64_t> clear_pack_files(const std::filesystem::path& instance_dir,
                                  const std::optional<UpdateRules>& rules);

}  // namespace veltrin
