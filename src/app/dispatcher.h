// The command dispatcher: the 15 launcher commands the page may call, their arguments, where
// each body runs, and how answers are turned into JSON text for the page.
//
// `handle_invoke` and `window_action` run on the UI thread (the framework calls them there);
// every other body runs as a task on the application's worker runtime. The dispatcher holds no
// state and no lock.
//
// Wiring a body: add one row to the table in dispatcher.cc naming the command, its arguments
// and the body, and declare the body in the header of the area that owns it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/framework.h"

namespace veltrin {

// True for the 15 command names (compared exactly); the call is then settled by the body,
// for every name but `window_action` after this returns. False for any other name.
bool handle_invoke(shell::InvokeCall call);

// The window control of the page's own title bar: "drag", "close", "minimize", "toggle-max";
// any other action does nothing. {"ok": true} or an error text.
Result<json> window_action(shell::App& app, const std::string& action);

// The names of the launcher's commands, in table order.
std::vector<std::string_view> command_names();

// Settles `call` with a body's answer: the value as JSON text, or the error text as a JSON
// string. A value that cannot be written as JSON rejects the call with the writer's message.
void settle_call(const shell::InvokeCall& call, const Result<json>& answer);

}  // namespace veltrin
