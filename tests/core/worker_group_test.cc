#include "core/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/failing_thread_starts.h"

namespace veltrin {
namespace {

// The system refuses a thread while others of the group run: the refusal comes back as the
// player's sentence, its work never runs, and the running threads are still joined (unwinding
// past them would end the process).
TEST(WorkerGroup, ARefusedThreadIsAnErrorAndTheStartedOnesAreJoined) {
  testing::FailingThreadStarts refuse;
  std::atomic<int> ran{0};
  std::promise<void> armed;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    WorkerGroup group("распаковку");
    ASSERT_TRUE(group.start([&] {
      refuse.arm();  // from inside the group: the next start fails
      armed.set_value();
      gate.wait();
      ++ran;
    }));
    armed.get_future().wait();
    Status second = group.start([&] { ran += 10; });
    refuse.disarm();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, thread_start_failed("распаковку"));
    EXPECT_TRUE(second.error().detail.starts_with("thread start: ")) << second.error().detail;
    EXPECT_EQ(group.size(), 1u);

    // The group goes on: a later start succeeds once threads can be made again.
    ASSERT_TRUE(group.start([&] { ran += 100; }));
    release.set_value();
  }  // the destructor joins what was not joined
  EXPECT_EQ(ran, 101);

  WorkerGroup empty("распаковку");
  empty.join();
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace veltrin
