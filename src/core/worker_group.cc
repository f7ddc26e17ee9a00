#include "core/worker_group.h"

#include <system_error>

#include "core/io_error.h"

namespace veltrin {

Status WorkerGroup::start(std::function<void()> work) noexcept {
  try {
    // Room first: once the thread runs, only a non-throwing step may follow.
    if (threads_.size() == threads_.capacity()) threads_.reserve(2 * threads_.size() + 8);
    threads_.emplace_back(std::move(work));
    return ok_status();
  } catch (const std::system_error& e) {
    return make_error(std::string(kThreadStartFailed),
                      "thread start: " + os_error(e.code()).message);
  } catch (...) {
    return make_error(std::string(kThreadStartFailed), "thread start: out of memory");
  }
}

void WorkerGroup::join() noexcept {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace veltrin
