// Bodies of the install-area commands: clearing the selected pack's files and the mods list.
// Both run on a worker thread of the dispatcher.
#pragma once

#include <string>

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace veltrin {

// {"ok": true, "removed", "state"} or an error text.
Result<json> clear_files_command(const AppHandlePtr& app);
// {"ok": true, "mods", "total", "bytes"} for the search text `q`; never an error.
Result<json> mods_command(const AppHandlePtr& app, const std::string& q);

}  // namespace veltrin
