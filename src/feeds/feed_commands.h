// Bodies of the web-service and game-server status commands and the start-up news fetch.
// Commands run on a worker thread of the dispatcher; `news_refresh_thread` on a detached thread.
#pragma once

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace veltrin {

// {"ok": true, "online"}; never an error.
Result<json> site_link_command(const AppHandlePtr& app);
// {"ok", "online", "players", "max", "ping"} or {"ok": false, "online": false, "error"}.
Result<json> server_status_command(const AppHandlePtr& app);

// Fetches the news list at start-up, retrying a few times.
void news_refresh_thread(AppHandlePtr app);

}  // namespace veltrin
