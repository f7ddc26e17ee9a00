#include "shell/task_runner.h"

#include <memory>
#include <system_error>
#include <thread>

namespace veltrin::shell {

void run_task_detached(std::function<void()> task) {
  // The thread gets a share of the task, never the task itself: std::thread moves what it is
  // given before the start can fail, so a task moved in would be gone when it is needed here.
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  try {
    std::thread([shared] { (*shared)(); }).detach();
  } catch (const std::system_error&) {
    // No worker could be started: run the task here rather than leave the call unsettled.
    (*shared)();
  }
}

}  // namespace veltrin::shell
