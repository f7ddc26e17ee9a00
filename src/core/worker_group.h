// WorkerGroup: the threads one piece of work starts beside the calling thread (download workers,
// extraction and listing helpers), all joined before the work ends. The system may refuse a
// thread (no memory for its stack, a thread limit): `start` then reports the refusal as a value
// and runs nothing, so a caller either goes on with fewer threads or ends its work with the
// error, instead of unwinding past running threads (which would end the process).
//
// One thread owns a group: it starts the threads and joins them; the destructor joins whatever
// was not joined yet. The started functions run on their own threads.
//
// `start_detached` is the same checked start for every thread that nobody joins: the background
// work of the session, the background jobs, the window's command bodies, a detached child's
// reaper, and a blocking call that cannot be interrupted (the system's name look-up), given up on
// at a deadline and left to end on its own. Such a function must own everything it touches
// (shared pointers, copies), since its caller may be gone when it ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace veltrin {

// What the player reads when a thread for `work` could not be made; `work` names the work as the
// object of "запустить" ("загрузку", "распаковку").
std::string thread_start_failed(std::string_view work);

class WorkerGroup {
 public:
  // `work`: what the group's threads do, worded as for `thread_start_failed` (a literal).
  explicit WorkerGroup(std::string_view work) : work_(work) {}
  ~WorkerGroup() { join(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Runs `work` on a new thread of the group. When no thread could be made, `work` never runs
  // and the error (`thread_start_failed` of the group's work, the system's text as detail) comes
  // back.
  Status start(std::function<void()> work) noexcept;

  // Waits for every thread started so far.
  void join() noexcept;

  // Threads started and not yet joined.
  size_t size() const { return threads_.size(); }

 private:
  std::string_view work_;
  std::vector<std::thread> threads_;
};

// Runs `work` on a new thread of its own, which nobody joins. When no thread could be made, `work`
// never runs and the error comes back: `refused` for the player, the system's text as detail.
Status start_detached(std::function<void()> work, std::string_view refused) noexcept;

}  // namespace veltrin
