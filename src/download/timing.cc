/*
 * Time for the download code goes through one atomic pointer: while it is null, callers get the
 * steady clock and a real sleep, otherwise both calls go to the pair of functions it points to.
 * The test scope allocates that pair and frees it on destruction.
 */
#include "download/timing.h"

#include <atomic>
#include <thread>

namespace veltrin {
namespace {

// Replaced only by ScopedTimingForTests while nothing else runs; read from any thread.
struct Timing {
  std::function<MonoTime()> now;
  std::function<void(std::chrono::milliseconds)> pause;
};
std::atomic<const Timing*> g_override{nullptr};

}  // namespace

MonoTime mono_now() {
  const Timing* t = g_override.load(std::memory_order_acquire);
  return t ? t->now() : MonoClock::now();
}

void pause_for(std::chrono::milliseconds d) {
  const Timing* t = g_override.load(std::memory_order_acquire);
  // A replacement receives every duration, zero and negative ones included; only the real sleep
  // skips those.
  if (t) {
    t->pause(d);
  } else if (d.count() > 0) {
    std::this_thread::sleep_for(d);
  }
}

ScopedTimingForTests::ScopedTimingForTests(std::function<MonoTime()> now,
                                           std::function<void(std::chrono::milliseconds)> pause) {
  // The release store pairs with the acquire loads above, so a thread that sees the pointer also
  // sees both functions built.
  g_override.store(new Timing{std::move(now), std::move(pause)}, std::memory_order_release);
}

ScopedTimingForTests::~ScopedTimingForTests() {
  delete g_override.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace veltrin
