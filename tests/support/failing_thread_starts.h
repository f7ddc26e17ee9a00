// FailingThreadStarts: makes the system refuse every new thread of the process (threads then ask
// for a stack no machine can map), from `arm` until `disarm` or the end of the object. Process-wide
// and real: std::thread throws std::system_error as it does when threads run out. Arm it at the
// moment the code under test starts its threads, from any thread (a fixture's reply handler, a
// progress sink, a started worker), while nothing else of the process needs a new thread.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <mutex>

namespace veltrin::testing {

class FailingThreadStarts {
 public:
  FailingThreadStarts() {
    EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
    pthread_attr_init(&huge_);
    EXPECT_EQ(pthread_attr_setstacksize(&huge_, size_t{1} << 46), 0);
  }
  ~FailingThreadStarts() {
    disarm();
    pthread_attr_destroy(&huge_);
    pthread_attr_destroy(&saved_);
  }
  FailingThreadStarts(const FailingThreadStarts&) = delete;
  FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;

  void arm() {
    std::lock_guard lock(mu_);
    armed_ = pthread_setattr_default_np(&huge_) == 0;
  }
  void disarm() {
    std::lock_guard lock(mu_);
    if (armed_) pthread_setattr_default_np(&saved_);
    armed_ = false;
  }

 private:
  std::mutex mu_;
  bool armed_ = false;  // guarded by mu_
  pthread_attr_t saved_;
  pthread_attr_t huge_;
};

}  // namespace veltrin::testing
