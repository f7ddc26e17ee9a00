// Child processes of the launcher's own tools: started from an argument list (never a shell), by
// absolute path, with nothing inherited but the standard streams. Any thread may call these.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace veltrin {

// The system's wording of an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

struct CapturedRun {
  std::string out;  // everything the program wrote to standard output
  std::string err;  // everything it wrote to standard error
  int exit_status;  // waitpid status as returned by the system
};

// Runs `program` with `args` (argument 0 is `program` itself), standard input from /dev/null,
// standard output and error captured, and waits for it to end. Fails only when it cannot start.
Result<CapturedRun> run_and_capture(const std::string& program,
                                    const std::vector<std::string>& args);

// Starts `program` with `args`, inheriting the standard streams, and returns at once. The child
// is reaped by a detached waiter thread so no zombie is left; its exit status is not looked at.
// The error is os_error_text() of the failed start.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace veltrin
