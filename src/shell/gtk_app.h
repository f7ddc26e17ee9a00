// The GTK 3 / WebKitGTK application: creates window "main" from the application context, serves
// the embedded front end from the "app" scheme with its content security policy, injects the
// bridge script, checks every call of the page against the permission table, hands launcher
// commands to the command handler and delivers events to the page in emission order.
//
// WebKit runs with the document-viewer cache model and, without a GPU render node, without its GL
// compositor. The page's confirmation and alert dialogs are the shell's own: a GTK dialog titled
// "Veltrin" with "Отмена"/"ОК" in the launcher's dark look. Test builds only: with the debug switch
// `VELTRIN_DEBUG=1` the page's console messages go to stdout, and "VELTRIN-PAINTED" is printed
// once the page has shown itself with its first state (the window tests and `scripts/run` wait for
// it), and `VELTRIN_TEST_BUILTIN` names a JSON file of built-in settings that replace the build's;
// `bench/window/measure.py` measures start-up time, memory (PSS) and idle CPU.
//
// `run_application` runs on the main thread, which becomes the UI thread; it returns when
// window "main" has been closed.
#pragma once

#include "shell/app_context.h"
#include "shell/framework.h"

namespace veltrin::shell {

// 0 when the event loop ended because window "main" closed; 101 when there is no usable display.
int run_application(const AppContext& context, SetupHook setup, InvokeHandler handler);

}  // namespace veltrin::shell
