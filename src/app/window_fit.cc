/*
 * Sizes the main window to its monitor. The planning step makes no shell calls: it divides
 * physical pixels by the scale to get logical ones, then derives a minimum and perhaps a new size.
 * The applying step runs it twice, first without an inner size for the minimum, then with the size
 * the window reports once that minimum is set.
 */
#include "app/window_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltrin {
namespace {

constexpr double kMinScale = 0.5;
constexpr double kTaskbarMargin = 48;  // physical pixels kept free below the window
constexpr double kMinUsableHeight = 400;

// Casting a double outside the int32_t range is undefined, so the limits are handled before the
// cast.
int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

}  // namespace

WindowFitPlan plan_window_fit(const shell::Monitor& monitor,
                              std::optional<shell::PhysicalSize> inner) {
  double s = std::max(monitor.scale, kMinScale);
  // std::max returns its first argument when that is NaN, so a NaN scale gets past the line above.
  if (std::isnan(monitor.scale)) s = kMinScale;
  WindowFitPlan plan;
  plan.available_width = saturate(std::floor(monitor.width / s));
  plan.available_height =
      saturate(std::floor(std::max(monitor.height - kTaskbarMargin, kMinUsableHeight) / s));
  const int32_t w = plan.available_width;
  const int32_t h = plan.available_height;
  plan.min_width = std::min(std::max(w, 640), 900);
  plan.min_height = std::min(std::max(h, 480), 560);
  if (inner) {
    // std::round rounds halves away from zero.
    int32_t iw = saturate(std::round(inner->width / s));
    int32_t ih = saturate(std::round(inner->height / s));
    // One side too large resizes both. On 1920x1080 at scale 1.5 the room is 1280x688; an inner
    // size of 1800x1200 is 1200x800 logical, too tall, so the plan is 1100x640.
    if (iw > w || ih > h) {
      plan.width = std::max(std::min(w, 1100), plan.min_width);
      plan.height = std::max(std::min(h, 640), plan.min_height);
    }
  }
  return plan;
}

void fit_main_window(shell::App& app) {
  shell::Window* window = app.get_window("main");
  if (window == nullptr) return;
  auto monitor = window->current_monitor();
  if (!monitor.ok()) monitor = window->primary_monitor();
  if (!monitor.ok() || !monitor->has_value()) return;
  WindowFitPlan minimum = plan_window_fit(**monitor, std::nullopt);
  (void)window->set_min_size(minimum.min_width, minimum.min_height);
  // The inner size is asked only after the minimum is set, which may already have grown it.
  if (auto inner = window->inner_size(); inner.ok()) {
    WindowFitPlan plan = plan_window_fit(**monitor, *inner);
    if (plan.width && plan.height) (void)window->set_size(*plan.width, *plan.height);
  }
  (void)window->center();
}

}  // namespace veltrin
