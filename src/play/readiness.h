// Pack readiness: whether the game can start as a pack stands on disk, and how the installed
// pack relates to the configured version. Forge counts as there only when the install would count
// it installed (`forge_version_present`: the version file whole and its libraries there), and
// only over the game's version document of the game version (`version_document_is`) whose client
// jar and libraries are there, of their listed sizes (`version_jar_and_libraries_present`). Reads
// files only, caches nothing but what the version documents read as (until they change), never
// fails (a file that cannot be read counts as absent). Any thread.
#pragma once

#include "config/pack_context.h"
#include "config/pack_meta_file.h"

namespace veltrin {

struct PackReadiness {
  bool ready = false;      // the game can start without installing anything
  bool checking = false;   // looks installed, but the packs feed is not known yet
  bool update = false;     // the configured version or build is newer, and the feed is known
  bool downgrade = false;  // the installed version or build is newer than the configured one
};

// `known`: the packs feed is known (`packs_known` is not 0). Reads the instance's
// "pack-meta.json" once.
PackReadiness is_game_ready(const PackContext& ctx, bool known);
// The same with that file as the caller read it (`meta`).
PackReadiness is_game_ready(const PackContext& ctx, bool known, const PackMetaRecord& meta);

}  // namespace veltrin
