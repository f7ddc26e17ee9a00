// Bodies of the core's commands: the state snapshot, settings, and opening the data folder or a
// link. Called by the command dispatcher on a worker thread; each may block on files.
#pragma once

#include <string>

#include "app/settings_command.h"  // settings_command
#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace veltrin {

// The whole launcher state snapshot; never an error.
Result<json> state_command(const AppHandlePtr& app);
// Opens the data folder; {"ok": true} or an error text.
Result<json> open_data_command(const AppHandlePtr& app);
// Opens a link of the community site; null or an error text.
Result<json> open_site_command(const std::string& url);

}  // namespace veltrin
