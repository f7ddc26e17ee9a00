// The `settings` command: the page's only way to change "settings.json". Every entry of the
// payload is checked against its key's rule; only when all pass are they stored and the file
// saved, under the settings lock (core/settings.h), so a refused change stores nothing.
// Any thread (the command runs on a worker).
#pragma once

#include <string>

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace veltrin {

// Checks `payload` (an object of settings keys) entry by entry in key order and, when every
// entry passes, stores the accepted values in `settings`. The error is the refusal of the first
// failing entry, `settings` left unchanged. A payload that is not an object changes nothing.
Status apply_settings_payload(const json& payload, json& settings);

// The command body: {"ok": true, "state": the fresh `LauncherState`} or the refusal text. A
// payload that is not an object changes nothing but still re-saves the settings.
Result<json> settings_command(const AppHandlePtr& app, const json& payload);

}  // namespace veltrin
