// ScopedBuiltin: replaces some built-in settings for the lifetime of the object and puts every
// value back when it ends, also when the test failed half-way. Create it before the code under
// test starts any thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/builtin.h"

namespace veltrin::testing {

class ScopedBuiltin {
 public:
  explicit ScopedBuiltin(const nlohmann::json& values) : saved_(builtin_to_json(builtin())) {
    const Status set = override_builtin_for_tests(values);
    EXPECT_TRUE(set.ok()) << (set ? std::string() : set.error().message);
  }
  ~ScopedBuiltin() { (void)override_builtin_for_tests(saved_); }
  ScopedBuiltin(const ScopedBuiltin&) = delete;
  ScopedBuiltin& operator=(const ScopedBuiltin&) = delete;

 private:
  nlohmann::json saved_;
};

}  // namespace veltrin::testing
