// The packs feed as the dispatcher and the start-up hook reach it: the `pack_update` command
// body (worker thread) and the packs watcher (a detached thread that never ends).
#pragma once

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace veltrin {

// The latest pack-update record, or {"available": false}; never an error.
Result<json> pack_update_command(const AppHandlePtr& app);

// Refreshes the packs feed now and then for the life of the process.
void run_pack_update_watcher(AppHandlePtr app);

}  // namespace veltrin
