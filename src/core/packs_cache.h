// "packs-cache.json" in the data folder, the packs feed kept on disk between runs, and its one
// reader and writer: the one-time load into the shared `packs_cache` (core/shared_state.h) and
// the save after a fetched feed (feeds/packs_feed.h decides when).
//
// Any thread. Only the first load in a process does any work, and later calls return at once,
// even while the first is still reading. Saves take turns, so the last feed saved is the one
// left on disk.
#pragma once

#include "core/json.h"

namespace veltrin {

// Fills an empty `packs_cache` from the file's "packs" object (when that has at least one entry)
// and sets `packs_known` to 1. A missing, unreadable or malformed file, one without such an
// object, or a cache that already holds a feed change nothing.
void load_packs_cache();

// Writes {"packs", "saved_at"} (compact, mode 0644) through a temporary file of its own and a
// rename, one caller at a time, creating the data folder when needed; failures are ignored and
// leave no temporary file behind.
void save_packs_cache_file(const json& packs);

}  // namespace veltrin
