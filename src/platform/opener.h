// The desktop opener: shows a folder in the file manager or a link in the browser by starting
// the built-in opener program (`builtin().opener`, "/usr/bin/xdg-open" in production) with the
// target as its only argument. Not waited for; reaped in the background. Any thread.
#pragma once

#include <string>

#include "core/result.h"

namespace veltrin {

// The error is the system's text of a failed start, e.g. "No such file or directory (os error 2)".
Status open_with_desktop(const std::string& target);

}  // namespace veltrin
