// The launcher's one clock: the monotonic time that throttles, deadlines and speeds read, the
// pauses between retries and back-offs, and the length of network time-outs.
//
// Production uses the steady clock, real sleeps and time-outs as written. Tests install another
// clock for the lifetime of one `ScopedClockForTests` (tests/support/fake_clock.h has a hand-moved
// clock whose pauses return at once, and a real clock with shortened time-outs), so back-offs of
// minutes and time-outs of seconds run in milliseconds. Every function here may be called from
// any thread; a scoped clock must be installed and removed while no other thread reads it.
#pragma once

#include <chrono>

namespace veltrin {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // A time-out handed to code that waits in real time (the HTTP stack): `d` as this clock
  // counts it. The real clock returns `d`.
  virtual std::chrono::milliseconds timeout(std::chrono::milliseconds d) { return d; }
};

// The installed clock's reading, pause and time-out.
MonoTime mono_now();
void pause_for(std::chrono::milliseconds d);
std::chrono::milliseconds clock_timeout(std::chrono::milliseconds d);

// The steady clock's own reading, whichever clock is installed: for the deadlines and stall
// watches of waits that pass in real time inside the kernel or libcurl (poll on a socket, a
// transfer), and the round trips they measure. A test clock's pauses pass no real time, so these
// never follow it; their lengths are what `clock_timeout` shortens.
inline MonoTime real_mono_now() { return MonoClock::now(); }

// Installs `clock` until destroyed, then restores the one before it. Tests only.
class ScopedClockForTests {
 public:
  explicit ScopedClockForTests(Clock& clock);
  ~ScopedClockForTests();
  ScopedClockForTests(const ScopedClockForTests&) = delete;
  ScopedClockForTests& operator=(const ScopedClockForTests&) = delete;

 private:
  Clock* previous_;
};

}  // namespace veltrin
