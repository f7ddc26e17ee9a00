/*
 * Runs jobs on background threads and checks when they stop being counted. `start` registers a
 * named job, `running` lists the names, and `wait_all_idle` waits up to a limit for the list to
 * empty. The list belongs to the whole process, so the first test begins by waiting out other
 * jobs.
 */
#include "core/background_jobs.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>

namespace veltrin {
namespace {

using std::chrono::milliseconds;

TEST(BackgroundJobs, CountsAJobUntilItHasEndedAndReleasedWhatItHeld) {
  ASSERT_TRUE(BackgroundJobs::wait_all_idle(milliseconds(10000)));
  std::promise<void> release;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  // Moving `held` leaves the job as its sole owner, so `watch` expires exactly when the captures
  // are destroyed.
  ASSERT_TRUE(BackgroundJobs::start(
      "holder", [gate = release.get_future().share(), held = std::move(held)] { gate.wait(); }));

  EXPECT_EQ(BackgroundJobs::running(), std::vector<std::string>{"holder"});
  EXPECT_FALSE(BackgroundJobs::wait_all_idle(milliseconds(20)));
  release.set_value();
  ASSERT_TRUE(BackgroundJobs::wait_all_idle(milliseconds(10000)));
  EXPECT_TRUE(BackgroundJobs::running().empty());
  EXPECT_TRUE(watch.expired()) << "the job's captures outlived its count";
}

TEST(BackgroundJobs, AFailedThreadStartCountsNothingAndRunsNothing) {
  // Threads get a stack no machine can map, so the thread cannot be made.
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  // This asks for 2^46 bytes, or 64 TiB, per stack.
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 46), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  bool ran = false;
  bool started = BackgroundJobs::start("doomed", [&ran] { ran = true; });
  // The default is restored before any check, so later threads in the process can start even if an
  // expectation fails.
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);

  EXPECT_FALSE(started);
  EXPECT_TRUE(BackgroundJobs::running().empty());
  EXPECT_TRUE(BackgroundJobs::wait_all_idle(milliseconds(0)));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace veltrin
