// LauncherState: the snapshot of everything the page shows, rebuilt from the configuration, the
// settings, the pack folders and the shared process state on every call. It is the answer of
// `state`, the "state" of several command answers and the payload of every "launcher-state"
// event. Only two things outlive a call: the machine's Java runtimes (`java_choices`, listed by
// the first snapshot of the process) and the one-time load of "packs-cache.json".
//
// Any thread; several snapshots may be built at once. No lock is held across the build; shared
// values are read one at a time, so the object is no consistent cut of them.
#pragma once

#include <functional>

#include "config/config.h"
#include "core/app_handle.h"
#include "core/json.h"

namespace veltrin {

// The 43-key `LauncherState` object; its "news_items" are the news feed's first 100 items, the
// ones the page shows. Never fails; writes nothing itself.
json launcher_state_snapshot();
// The same with the configuration from `load_config`, called once per snapshot; the settings are
// loaded once too, and every pack context of the answer is built from those two.
json launcher_state_snapshot(const std::function<LauncherConfig()>& load_config);

// Makes `emit_launcher_state` and `current_launcher_state` (core/launcher_state.h) build this
// snapshot. Called once at start-up, before other threads run.
void install_launcher_state_builder();

}  // namespace veltrin
