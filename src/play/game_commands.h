// Bodies of the `play` and `reinstall` commands; both run on a worker thread of the dispatcher
// and answer as soon as the install-and-play job has been started.
#pragma once

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace veltrin {

// {"ok": true} or an error text.
Result<json> play_command(const AppHandlePtr& app);
Result<json> reinstall_command(const AppHandlePtr& app);

}  // namespace veltrin
