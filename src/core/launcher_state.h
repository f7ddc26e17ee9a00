// The one way any area tells the page that what it shows has changed: a "launcher-state" event
// carrying a fresh `LauncherState` snapshot.
//
// The snapshot reads every area (configuration, packs, Java, readiness), so it is built at the
// top, by the application (app/state_snapshot.h); areas below it only ask for it here. The
// application installs its builder once at start-up, before any other thread runs; until then
// the snapshot is an empty object. Any thread may call the functions below.
#pragma once

#include "core/app_handle.h"
#include "core/json.h"

namespace veltrin {

using LauncherStateBuilder = json (*)();

// Installs the snapshot builder. Start-up (and test set-up) only.
void set_launcher_state_builder(LauncherStateBuilder builder);

// A fresh snapshot from the installed builder; {} when none is installed.
json current_launcher_state();

// Emits "launcher-state" with a fresh snapshot; returns the snapshot sent.
json emit_launcher_state(AppHandle& app);

}  // namespace veltrin
