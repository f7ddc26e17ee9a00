#include "shell/task_runner.h"

#include <memory>

#include "core/worker_group.h"

namespace veltrin::shell {

void run_task_detached(std::function<void()> task) {
  // The thread gets a share of the task, never the task itself: a refused start may already have
  // moved what it was given, so a task moved in would be gone when it is needed here.
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  // No worker could be started: run the task here rather than leave the call unsettled.
  if (!start_detached([shared] { (*shared)(); }, thread_start_failed("команду"))) (*shared)();
}

}  // namespace veltrin::shell
