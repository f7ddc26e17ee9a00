// Background jobs: work a command starts and does not wait for (the logout's session
// invalidation; the install and play jobs), each on a detached thread that this process-wide
// tracker counts until the work has returned and released what it captured. Tests and
// `veltrin-invoke --wait-job` wait for the jobs themselves through `wait_all_idle`, instead of
// guessing from the process's threads (a sanitizer or a library may keep threads of its own).
// Long-lived watchers that run for the whole session are not jobs and are not started here.
// Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace veltrin {

class BackgroundJobs {
 public:
  // Runs `job` on a new detached thread, counted as running under `name` until `job` has
  // returned and been destroyed. Returns false when no thread could be made: then nothing is
  // counted and `job` never runs, and the caller releases what it took for the job (a busy flag).
  // A job that throws ends the process, as any uncaught exception on a thread does.
  static bool start(std::string name, std::function<void()> job) noexcept;

  // Waits until no job runs, at most `timeout`; true when none runs.
  static bool wait_all_idle(std::chrono::milliseconds timeout);

  // Names of the jobs running now, oldest first.
  static std::vector<std::string> running();
};

}  // namespace veltrin
