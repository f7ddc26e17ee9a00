// What a test does when a fixture or tool it needs is missing: on a developer's machine it skips,
// saying what is missing; under CI (the environment variable CI is "true") it fails, so a missing
// fixture folder or an uninstalled package never turns into a quietly smaller run.
// Test threads only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace veltrin::testing {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace veltrin::testing

// Ends the current test when `present` is false: a failure under CI, a skip elsewhere. `what`
// (streamed) names the missing fixture or tool. Use in a test body or SetUp only.
#define VELTRIN_REQUIRE(present, what)       \
  if (present) {                             \
  } else if (::veltrin::testing::under_ci()) \
    FAIL() << "missing under CI: " << what;  \
  else                                       \
    GTEST_SKIP() << "missing: " << what << " (under CI=true this fails)"
