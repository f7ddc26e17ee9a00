/*
 * Exercises the process-wide values behind the shared-state functions: the packs cache with its
 * stage, the sign-in notice, the Java list and the progress throttle. That state outlives a test,
 * so the fixture resets it before and after each one; the poisoned lock left by the last test
 * would otherwise reach whatever runs next. Within a test the calls build on each other, so their
 * order matters.
 */
#include "core/shared_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace veltrin {
namespace {

class SharedState : public ::testing::Test {
 protected:
  void SetUp() override { reset_shared_state_for_tests(); }
  void TearDown() override { reset_shared_state_for_tests(); }
};

TEST_F(SharedState, CacheFileFillsOnlyAnEmptyPacksCache) {
  EXPECT_EQ(packs_cache_copy(), std::nullopt);
  EXPECT_TRUE(fill_packs_cache_if_empty(json{{"tfg", {{"version", "1"}}}}));
  EXPECT_EQ(packs_known.load(), kPacksFromCacheFile);

  // Set by hand, as after a fetch. The cache still holds the "tfg" object, which is why the fill
  // is refused and the replacement below hands that object back.
  packs_known = kPacksFetched;
  EXPECT_FALSE(fill_packs_cache_if_empty(json{{"old", json::object()}}));
  EXPECT_EQ(packs_known.load(), kPacksFetched);  // never back from 2 to 1

  auto previous = replace_packs_cache(json{{"new", json::object()}});
  EXPECT_EQ(previous, json({{"tfg", {{"version", "1"}}}}));
  EXPECT_EQ(packs_cache_copy(), json({{"new", json::object()}}));
}

TEST_F(SharedState, PendingNoticeIsNotOverwrittenByTheConditionalSet) {
  EXPECT_TRUE(set_auth_notice_text_if_empty("a"));
  EXPECT_FALSE(set_auth_notice_text_if_empty("b"));
  EXPECT_EQ(auth_notice_text(), "a");
  set_auth_notice_text("");
  EXPECT_EQ(auth_notice_text(), "");
}

TEST_F(SharedState, JavaChoicesAreComputedOnceWhileOthersWait) {
  std::atomic<int> calls{0};
  auto compute = [&] {
    ++calls;
    // Keeps the first computation running while the other threads arrive, so a second one would
    // show in `calls`.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return json::array({{{"path", "/j"}, {"label", "/j"}}});
  };
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element, so no lock is needed.
  std::vector<json> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[i] = java_choices(compute); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s.size(), 1u);
  // Later reads keep the first list, even when the machine changed meanwhile.
  EXPECT_EQ(java_choices([] { return json::array(); }).size(), 1u);
}

TEST_F(SharedState, FailedJavaComputationIsRetried) {
  // The throw reaches the caller as an empty list, and that list is not kept: the next call
  // computes again.
  EXPECT_EQ(java_choices([]() -> json { throw std::runtime_error("x"); }), json::array());
  EXPECT_EQ(java_choices([] { return json::array({1}); }), json::array({1}));
}

TEST_F(SharedState, ProgressLockPoisonedByAThrowingEmitterStaysPoisoned) {
  EXPECT_TRUE(with_progress_throttle([](ProgressThrottle& p) { p.last_value = 7; }));
  EXPECT_THROW(with_progress_throttle([](ProgressThrottle&) { throw std::runtime_error("emit"); }),
               std::runtime_error);
  bool ran = false;
  EXPECT_FALSE(with_progress_throttle([&](ProgressThrottle&) { ran = true; }));
  EXPECT_FALSE(ran);
  // Other values are not affected.
  set_news_error_text("x");
  EXPECT_EQ(news_error_text(), "x");
}

}  // namespace
}  // namespace veltrin
