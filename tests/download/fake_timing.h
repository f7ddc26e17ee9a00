// FakeTiming: a hand-moved monotonic clock whose pauses advance it and are recorded, installed
// for the lifetime of the object. With a step, every reading also moves the clock on by it (so
// no progress event is throttled away). Pauses may come from several worker threads at once.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "download/timing.h"

namespace veltrin::testing {

class FakeTiming {
 public:
  explicit FakeTiming(std::chrono::milliseconds step = std::chrono::milliseconds(0))
      : step_(step),
        scoped_([this] { return read(); },
                [this](std::chrono::milliseconds d) {
                  std::lock_guard lock(mu_);
                  pauses_.push_back(d.count());
                  now_ += d;
                }) {}

  MonoTime now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  MonoTime read() {
    std::lock_guard lock(mu_);
    now_ += step_;
    return now_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<long> pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  mutable std::mutex mu_;
  MonoTime now_ = MonoTime() + std::chrono::hours(1000);
  std::vector<long> pauses_;
  std::chrono::milliseconds step_;
  ScopedTimingForTests scoped_;
};

}  // namespace veltrin::testing
