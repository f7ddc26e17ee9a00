// The one-time load of the packs feed kept on disk ("packs-cache.json" in the data folder) into
// the shared `packs_cache` (core/shared_state.h). Any thread; only the first call in a process
// does any work, and later calls return at once, even while the first is still reading.
#pragma once

namespace veltrin {

// Fills an empty `packs_cache` from the file's "packs" object (when that has at least one entry)
// and sets `packs_known` to 1. A missing, unreadable or malformed file, one without such an
// object, or a cache that already holds a feed change nothing.
void load_packs_cache();

}  // namespace veltrin
