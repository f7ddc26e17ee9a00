// Child processes: the one place the launcher starts programs (its own tools, Java, the Forge
// installer, tar and the game). Programs are started from an argument list (never a shell), by
// absolute path, and inherit no descriptor of the launcher but the three standard streams: every
// other descriptor is closed in the child, whatever its close-on-exec flag. Exit statuses are the
// raw wait status the system reports (decode with WIFEXITED/WEXITSTATUS/WTERMSIG).
//
// A program run and waited for (`run_and_capture`, `run_and_wait`: Java's version check, tar,
// the Forge installer) ends with the launcher: the system kills it (SIGKILL) when the thread
// that started it ends, also when the launcher is killed, so nothing it would write into the
// game root is left running beside the next run. Programs started to outlive the launcher
// (`start_process`: the game; `spawn_detached`: the opener) do not.
//
// Any thread may call these; each call blocks only as its comment says.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace veltrin {

// Why a program could not be started or watched, in the player's words, from the error of a
// call below (its `os_code`): not found, no right to run it, not a program, short of memory, the
// process gone; other numbers as file causes (`describe_file_cause`).
std::string describe_start_failure(const Error& error);

// What to start: `program` (an absolute path) with `args` after it, in `working_dir` (empty: the
// launcher's own). The environment is the launcher's own.
struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
};

struct CapturedRun {
  std::string out;      // everything the program wrote to standard output
  std::string err;      // everything it wrote to standard error
  int exit_status = 0;  // raw wait status
};

// Runs the program with standard input from /dev/null and both output streams captured (read
// together, so a program filling one pipe never stalls on the other), and waits for it to end.
// Fails only when it cannot be started (an `os_error`, core/io_error.h) or waiting failed.
Result<CapturedRun> run_and_capture(const ProcessSpec& spec);
Result<CapturedRun> run_and_capture(const std::string& program,
                                    const std::vector<std::string>& args);

// Runs the program with the launcher's standard streams and waits for it; the raw wait status.
// A stop requested through `stop` kills it (SIGKILL), which the status then shows.
Result<int> run_and_wait(const ProcessSpec& spec, const std::stop_token& stop = {});

// A started child that is watched and waited for by its owner. Moving it moves the ownership;
// dropping it without a wait leaves the child running (it is reaped when the launcher ends).
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
    other.pid_ = -1;
  }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The raw wait status once the child has ended, else none. Never blocks.
  std::optional<int> poll();
  // The same, but a check that fails is reported: the system's error text.
  Result<std::optional<int>> check();
  // Blocks until the child ends (an interrupted wait is repeated); the raw wait status, or the
  // system's error text when waiting failed.
  Result<int> wait();

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Starts the program and returns at once. Standard input is the launcher's; standard output and
// error both go to `output_fd` when it is not -1 (two descriptors of one open file, so both
// streams append at one position), else they are the launcher's. With `own_session` the child
// leads a session of its own, so it outlives the launcher and no signal meant for the launcher's
// terminal reaches it. The error is the `os_error` of the failed start.
Result<ChildProcess> start_process(const ProcessSpec& spec, int output_fd, bool own_session);

// What the player reads when the system refused the thread that would reap a detached program.
inline constexpr std::string_view kDetachedStartFailed =
    "Системе не хватило ресурсов, чтобы запустить программу. Закрой лишние программы и попробуй "
    "ещё раз.";

// Starts the program with the launcher's standard streams and returns at once; a detached waiter
// reaps it, its exit status is not looked at. The error is the `os_error` of the failed start, or
// kDetachedStartFailed (the system's text as detail) when no thread could be made for the waiter:
// the program is then not started.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace veltrin
