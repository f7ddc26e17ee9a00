// Clocks for tests, each installed (core/clock.h) for the lifetime of the object.
//
// FakeClock: a hand-moved monotonic clock whose pauses advance it at once and are recorded. With
// a step, every reading also moves it on by the step (so no progress event is throttled away).
// Network time-outs stay as written unless `shorten_timeouts` says otherwise (they pass in real
// time). Readings and pauses may come from several threads at once.
//
// FastTimeouts: real time and real pauses, but every network time-out shortened by a factor (a
// "second" of 50 ms lets a 10 s time-out happen in 0.5 s).
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace veltrin::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::milliseconds step = std::chrono::milliseconds(0))
      : step_(step), scoped_(*this) {}

  MonoTime now() override {
    std::lock_guard lock(mu_);
    now_ += step_;
    return now_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::lock_guard lock(mu_);
    pauses_.push_back(d.count());
    now_ += d;
  }

  std::chrono::milliseconds timeout(std::chrono::milliseconds d) override {
    std::lock_guard lock(mu_);
    return d * second_.count() / 1000;
  }
  // From now on a network time-out second lasts `second` (read when a client is built).
  void shorten_timeouts(std::chrono::milliseconds second) {
    std::lock_guard lock(mu_);
    second_ = second;
  }

  // The current reading without the step.
  MonoTime peek() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Every pause asked for so far, in milliseconds, in the order asked.
  std::vector<long> pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  mutable std::mutex mu_;
  MonoTime now_ = MonoTime() + std::chrono::hours(1000);
  std::vector<long> pauses_;
  std::chrono::milliseconds step_;
  std::chrono::milliseconds second_{1000};
  ScopedClockForTests scoped_;
};

class FastTimeouts final : public Clock {
 public:
  // `second`: how long one second of a time-out lasts.
  explicit FastTimeouts(std::chrono::milliseconds second) : second_(second), scoped_(*this) {}

  MonoTime now() override { return MonoClock::now(); }
  void sleep_for(std::chrono::milliseconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
  std::chrono::milliseconds timeout(std::chrono::milliseconds d) override {
    return d * second_.count() / 1000;
  }

 private:
  std::chrono::milliseconds second_;
  ScopedClockForTests scoped_;
};

}  // namespace veltrin::testing
