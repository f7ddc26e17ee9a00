// The self-update helper modes ("--apply-update", "--apply-installer"): checks a job's paths,
// writes every step to "update.log" in the data folder and answers the process exit code.
//
// A helper run is a process of its own with no window and no other thread; everything here runs
// on the main thread before anything else of the launcher starts. The last step of either job
// (starting the updated program, running the installer) does not exist on this system, so a job
// that passes its checks always ends as failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace veltrin {

// One helper job as read from the command line; both paths are kept exactly as given.
struct HelperJob {
  enum class Kind { kUpdate, kInstaller };
  Kind kind = Kind::kUpdate;
  uint32_t pid = 0;
  std::string first;   // update: "src" (the new file); installer: "setup"
  std::string second;  // update: "dst" (the file to replace); installer: "installed"
};

// `Update { src: "...", dst: "...", pid: 42 }` / `Installer { setup: ..., installed: ..., pid: 42
// }`.
std::string helper_job_debug_text(const HelperJob& job);

// The pid argument: white space trimmed, an optional "+", decimal digits up to 4294967295.
// The error text quotes the argument untrimmed.
Result<uint32_t> parse_pid_arg(std::string_view text);

// Appends "[unix-<seconds>] <message>" to "update.log" in the data folder (creating both when
// missing, file mode 0666 before the umask). Every failure is silently ignored.
void append_update_log(std::string_view message);
void append_update_log_in(const std::filesystem::path& data_folder, std::string_view message);

// Path checks. `check_helper_path_arg` is fine when the path is accepted, else the rejection.
Status check_helper_path_arg(std::string_view path, std::string_view name);
bool is_windows_system_path(std::string_view path);
bool is_inside_data_dir(std::string_view path, const std::filesystem::path& data_folder);
std::string to_backslash_path(std::string_view path);

// What a helper run needs from outside; tests give a temporary folder. Pauses go through the
// launcher's clock (core/clock.h).
struct UpdateHelperEnv {
  std::filesystem::path data_folder;
};

// Exit code: 2 when a path is rejected, 1 when the job fails, 0 when it completes.
int run_update_helper(const HelperJob& job);
int run_update_helper(const HelperJob& job, const UpdateHelperEnv& env);

}  // namespace veltrin
