// The download area's view of time: a monotonic clock and a pause, both replaceable by tests so
// the progress throttle and the retry pauses run without real waiting.
//
// `mono_now` and `pause_for` may be called from any thread. `ScopedTimingForTests` swaps both for
// the lifetime of one test and must be created and destroyed while no download runs.
#pragma once

#include <chrono>
#include <functional>

namespace veltrin {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

MonoTime mono_now();
void pause_for(std::chrono::milliseconds d);

class ScopedTimingForTests {
 public:
  ScopedTimingForTests(std::function<MonoTime()> now,
                       std::function<void(std::chrono::milliseconds)> pause);
  ~ScopedTimingForTests();
  ScopedTimingForTests(const ScopedTimingForTests&) = delete;
  ScopedTimingForTests& operator=(const ScopedTimingForTests&) = delete;
};

}  // namespace veltrin
