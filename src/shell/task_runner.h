// The framework's task runtime: each command body the page calls runs on a thread of its own,
// started here and never joined. When the system refuses a thread (no memory for its stack, a
// thread limit), the task runs on the calling thread instead, so the page's call is still
// settled; the task is kept until its thread has started, so neither road loses it. Any thread
// (the window calls it on the UI thread); never throws for a refused thread.
#pragma once

#include <functional>

namespace veltrin::shell {

// Runs `task` on a new detached thread, or here when no thread can be started.
void run_task_detached(std::function<void()> task);

}  // namespace veltrin::shell
