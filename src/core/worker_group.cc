#include "core/worker_group.h"

#include <system_error>

#include "core/io_error.h"

namespace veltrin {
namespace {

Status thread_start_failure(const std::string& why) {
  return make_error(std::string(kThreadStartFailed), "thread start: " + why);
}

}  // namespace

Status WorkerGroup::start(std::function<void()> work) noexcept {
  try {
    // Room first: once the thread runs, only a non-throwing step may follow.
    if (threads_.size() == threads_.capacity()) threads_.reserve(2 * threads_.size() + 8);
    threads_.emplace_back(std::move(work));
    return ok_status();
  } catch (const std::system_error& e) {
    return thread_start_failure(os_error(e.code()).message);
  } catch (...) {
    return thread_start_failure("out of memory");
  }
}

Status start_detached(std::function<void()> work) noexcept {
  try {
    std::thread(std::move(work)).detach();
    return ok_status();
  } catch (const std::system_error& e) {
    return thread_start_failure(os_error(e.code()).message);
  } catch (...) {
    return thread_start_failure("out of memory");
  }
}

void WorkerGroup::join() noexcept {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace veltrin
