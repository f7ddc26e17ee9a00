#include "core/background_jobs.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include "core/worker_group.h"

namespace veltrin {
namespace {

struct Tracker {
  std::mutex mu;
  std::condition_variable idle;
  uint64_t last_id = 0;                                 // guarded by mu
  std::list<std::pair<uint64_t, std::string>> running;  // guarded by mu; in start order
};

// Never destroyed: a detached job may still end while static destructors run at exit.
Tracker& tracker() {
  static auto* t = new Tracker;  // NOLINT(cppcoreguidelines-owning-memory): never freed
  return *t;
}

void finish(uint64_t id) noexcept {
  Tracker& t = tracker();
  std::lock_guard lock(t.mu);
  t.running.remove_if([id](const auto& entry) { return entry.first == id; });
  if (t.running.empty()) t.idle.notify_all();
}

}  // namespace

bool BackgroundJobs::start(std::string name, std::function<void()> job) noexcept {
  uint64_t id = 0;
  try {
    {
      Tracker& t = tracker();
      std::lock_guard lock(t.mu);
      id = ++t.last_id;
      t.running.emplace_back(id, std::move(name));
    }
    const Status started = start_detached(
        [id, job = std::move(job)]() mutable {
          job();
          job = nullptr;  // what the job captured goes before the job counts as ended
          finish(id);
        },
        thread_start_failed("фоновую работу лаунчера"));
    if (started) return true;
  } catch (...) {
    // No memory to count the job or to hold it: nothing runs.
  }
  finish(id);
  return false;
}

bool BackgroundJobs::wait_all_idle(std::chrono::milliseconds timeout) {
  Tracker& t = tracker();
  std::unique_lock lock(t.mu);
  return t.idle.wait_for(lock, timeout, [&t] { return t.running.empty(); });
}

std::vector<std::string> BackgroundJobs::running() {
  Tracker& t = tracker();
  std::lock_guard lock(t.mu);
  std::vector<std::string> names;
  for (const auto& entry : t.running) names.push_back(entry.second);
  return names;
}

}  // namespace veltrin
