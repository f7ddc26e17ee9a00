// The program's entry point and start-up hook.
//
// `app_main` runs on the main thread: a helper mode of the self-update runs instead of anything
// else; otherwise the webview folder is prepared, the application context is built on a thread
// of its own and the window's event loop runs until window "main" closes. `setup_app` is the
// start-up hook the framework calls once on the UI thread after window "main" exists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_context.h"
#include "shell/framework.h"

namespace veltrin {

// Builds the application from the context and runs its event loop; answers the exit code
// (0 when the loop ended normally, 101 when the window system or the window cannot be used).
using RunApplication =
    std::function<int(const shell::AppContext&, shell::SetupHook, shell::InvokeHandler)>;

// When argument 1 is "--apply-update" or "--apply-installer": runs the helper and answers its
// exit code (2 for arguments refused here). nullopt for a normal start.
std::optional<int> run_helper_mode(const std::vector<std::string>& args);

// The whole program; answers the process exit code.
int app_main(const std::vector<std::string>& args, const shell::AssetTable& assets,
             const RunApplication& run);

// Re-saves a stored session, fits window "main" to its monitor, starts the background threads.
void setup_app(const shell::AppPtr& app);

}  // namespace veltrin
