// Fitting window "main" to its monitor at start-up, as a pure plan: the minimum size always,
// a new size only when the window does not fit. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "shell/framework.h"

namespace veltrin {

struct WindowFitPlan {
  int32_t available_width = 0;  // W and H: the monitor's logical size (height less a margin)
  int32_t available_height = 0;
  int32_t min_width = 0;
  int32_t min_height = 0;
  std::optional<int32_t> width;  // set when the window must shrink (or grow to its minimum)
  std::optional<int32_t> height;
};

// `inner` is the window's inner size in physical pixels; nullopt when that query failed.
WindowFitPlan plan_window_fit(const shell::Monitor& monitor,
                              std::optional<shell::PhysicalSize> inner);

// Applies the plan to `window` (minimum size, size, centring); failures are ignored.
// When neither the current nor the primary monitor is known nothing changes.
void fit_main_window(shell::App& app);

}  // namespace veltrin
