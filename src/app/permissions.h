// The permissions of window "main": the framework commands ("plugin:<area>|<command>") the page
// may call. The launcher has one capability (the nine areas' default sets and five window
// commands), resolved here into the allow-list the framework checks every call against.
// Pure data; any thread.
#pragma once

#include <set>
#include <string>

namespace veltrin {

// The 97 allowed framework command names.
std::set<std::string, std::less<>> main_window_allowed_commands();

}  // namespace veltrin
