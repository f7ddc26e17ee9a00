/*
 * Routes readings, pauses and time-outs through one atomic pointer, which leads to the steady
 * clock until a scoped clock is swapped in. Nested scopes must end in reverse order, since each
 * puts back the pointer it found.
 */
#include "core/clock.h"

#include <atomic>
#include <thread>

namespace veltrin {
namespace {

class RealClock final : public Clock {
 public:
  MonoTime now() override { return MonoClock::now(); }
  void sleep_for(std::chrono::milliseconds d) override {
    // A zero or negative pause returns at once.
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

RealClock g_real;
std::atomic<Clock*> g_clock{&g_real};

}  // namespace

MonoTime mono_now() { return g_clock.load(std::memory_order_acquire)->now(); }

void pause_for(std::chrono::milliseconds d) {
  g_clock.load(std::memory_order_acquire)->sleep_for(d);
}

std::chrono::milliseconds clock_timeout(std::chrono::milliseconds d) {
  return g_clock.load(std::memory_order_acquire)->timeout(d);
}

ScopedClockForTests::ScopedClockForTests(Clock& clock)
    : previous_(g_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClockForTests::~ScopedClockForTests() { g_clock.store(previous_, std::memory_order_release); }

}  // namespace veltrin
