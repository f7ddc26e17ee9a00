// Bodies of the account commands and the start-up session check. Commands run on a worker
// thread of the dispatcher; `session_check_thread` runs on a detached thread of its own.
#pragma once

#include <string>

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace veltrin {

// {"ok": true, "state"} or an error text.
Result<json> account_login_command(const AppHandlePtr& app, const std::string& nick,
                                   const std::string& password);
Result<json> account_logout_command(const AppHandlePtr& app);
// {"ok": true, "url", "state"} or an error text.
Result<json> account_upload_skin_command(const AppHandlePtr& app, const std::string& filename,
                                         const std::string& data_base64);

// One pass over the saved login session at start-up.
void session_check_thread(AppHandlePtr app);

}  // namespace veltrin
