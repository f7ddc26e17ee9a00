/*
 * Checks how the main window is fitted to its monitor, first as arithmetic and then as window
 * calls. plan_window_fit gets a monitor and an inner size and returns the available area, a
 * minimum and an optional new size. fit_main_window runs against a fake window that records its
 * calls as text, so the tests compare both the calls and their order. The fake's answers must be
 * set before the call.
 */
#include "app/window_fit.h"

#include <gtest/gtest.h>

#include <limits>

namespace veltrin {
namespace {

// Available height is the physical height less 48, at least 400, divided by the scale: (1600 - 48)
// / 2 = 776, but 100 at 0.5 gives 400 / 0.5 = 800. The minimum is the available size held between
// 640x480 and 900x560. One axis too large resizes both: at scale 0.5 the inner width 1100 is 2200
// > 2000, so the window becomes 1100x640.
TEST(PlanWindowFit, MonitorTable) {
  struct Case {
    shell::Monitor monitor;
    std::optional<shell::PhysicalSize> inner;
    int32_t w, h, min_w, min_h;
    std::optional<int32_t> new_w, new_h;
  } cases[] = {
      {{1366, 768, 1}, shell::PhysicalSize{1100, 640}, 1366, 720, 900, 560, {}, {}},
      {{2560, 1600, 2}, shell::PhysicalSize{2200, 1280}, 1280, 776, 900, 560, {}, {}},
      {{1024, 600, 1}, shell::PhysicalSize{1100, 640}, 1024, 552, 900, 552, 1024, 552},
      {{800, 500, 1}, shell::PhysicalSize{1100, 640}, 800, 452, 800, 480, 800, 480},
      {{600, 400, 1}, shell::PhysicalSize{1100, 640}, 600, 400, 640, 480, 640, 480},
      // A scale below 0.5 counts as 0.5: W is twice the physical width.
      {{1000, 700, 0.25}, shell::PhysicalSize{1100, 640}, 2000, 1304, 900, 560, 1100, 640},
      // Without the inner size the minimum is still set, nothing is resized.
      {{800, 500, 1}, std::nullopt, 800, 452, 800, 480, {}, {}},
      // Rounding of the inner size: 1025 / 2 = 512.5 rounds up to 513 > 512.
      {{1024, 1400, 2}, shell::PhysicalSize{1025, 600}, 512, 676, 640, 560, 640, 640},
      {{std::numeric_limits<uint32_t>::max(), 100, 0.5},
       std::nullopt,
       std::numeric_limits<int32_t>::max(),
       800,
       900,
       560,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.monitor.width << "x" << c.monitor.height << "@" << c.monitor.scale);
    auto plan = plan_window_fit(c.monitor, c.inner);
    // In the last row the doubled width exceeds int32_t and must stop at its maximum.
    EXPECT_EQ(plan.available_width, c.w);
    EXPECT_EQ(plan.available_height, c.h);
    EXPECT_EQ(plan.min_width, c.min_w);
    EXPECT_EQ(plan.min_height, c.min_h);
    EXPECT_EQ(plan.width, c.new_w);
    EXPECT_EQ(plan.height, c.new_h);
  }
}

}  // namespace
}  // namespace veltrin

#include "fake_window.h"

namespace veltrin {
namespace {

using Ops = std::vector<std::string>;

// Centring comes last, so it applies to the size already set.
TEST(FitMainWindow, AsksTheWindowSystemInOrder) {
  testing::WindowApp app;
  app.window.current = std::optional<shell::Monitor>(shell::Monitor{1024, 600, 1});
  fit_main_window(app);
  EXPECT_EQ(app.window.ops, (Ops{"current_monitor", "set_min_size 900x552", "inner_size",
                                 "set_size 1024x552", "center"}));
}

TEST(FitMainWindow, PrimaryMonitorOnlyWhenTheCurrentQueryFails) {
  testing::WindowApp app;
  app.window.current = make_error("no current monitor");
  app.window.primary = std::optional<shell::Monitor>(shell::Monitor{1366, 768, 1});
  // The inner size fits 1366x720 here, so no set_size is expected, yet the window is still
  // centred.
  app.window.failing_op = "set_min_size 900x560";  // ignored
  fit_main_window(app);
  EXPECT_EQ(app.window.ops, (Ops{"current_monitor", "primary_monitor", "set_min_size 900x560",
                                 "inner_size", "center"}));

  // "No monitor" from the current query ends the fitting; the primary monitor is not asked.
  testing::WindowApp none;
  none.window.primary = std::optional<shell::Monitor>(shell::Monitor{1366, 768, 1});
  fit_main_window(none);
  EXPECT_EQ(none.window.ops, (Ops{"current_monitor"}));

  testing::WindowApp both_fail;
  both_fail.window.current = make_error("x");
  both_fail.window.primary = make_error("y");
  fit_main_window(both_fail);
  EXPECT_EQ(both_fail.window.ops, (Ops{"current_monitor", "primary_monitor"}));

  testing::HeadlessApp windowless;
  fit_main_window(windowless);  // no window "main": nothing to do
}

}  // namespace
}  // namespace veltrin
