#include "shell/task_runner.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/failing_thread_starts.h"

namespace veltrin::shell {
namespace {

// A command's task always runs once: on a thread of its own, or, when the system refuses the
// thread, on the calling thread (the page's call is settled either way, and nothing throws out
// into the window's callback).
TEST(RunTaskDetached, RunsTheTaskOnceOnAThreadOrHereWhenTheThreadIsRefused) {
  const std::thread::id here = std::this_thread::get_id();

  std::promise<std::thread::id> ran_on;
  run_task_detached([&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran_on.get_future().get(), here);

  testing::FailingThreadStarts refuse;
  int runs = 0;
  std::thread::id refused_on;
  refuse.arm();
  EXPECT_NO_THROW(run_task_detached([&] {
    ++runs;
    refused_on = std::this_thread::get_id();
  }));
  refuse.disarm();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(refused_on, here);
}

}  // namespace
}  // namespace veltrin::shell
