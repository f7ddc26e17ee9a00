#include "core/worker_group.h"

#include <system_error>

#include "core/io_error.h"

namespace veltrin {

namespace {

// The error of a refused thread start, while its exception is being handled.
Status refused_thread(std::string_view refused) {
  try {
    throw;
  } catch (const std::system_error& e) {
    return make_error(std::string(refused), "thread start: " + os_error(e.code()).message);
  } catch (...) {
    return make_error(std::string(refused), "thread start: out of memory");
  }
}

}  // namespace

std::string thread_start_failed(std::string_view work) {
  return "Системе не хватило ресурсов, чтобы запустить " + std::string(work) +
         ". Закрой лишние программы и попробуй ещё раз.";
}

Status WorkerGroup::start(std::function<void()> work) noexcept {
  try {
    // Room first: once the thread runs, only a non-throwing step may follow.
    if (threads_.size() == threads_.capacity()) threads_.reserve(2 * threads_.size() + 8);
    threads_.emplace_back(std::move(work));
    return ok_status();
  } catch (...) {
    return refused_thread(thread_start_failed(work_));
  }
}

Status start_detached(std::function<void()> work, std::string_view refused) noexcept {
  try {
    std::thread(std::move(work)).detach();
    return ok_status();
  } catch (...) {
    return refused_thread(refused);
  }
}

void WorkerGroup::join() noexcept {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace veltrin
