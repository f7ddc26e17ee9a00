// A single step of the progress bar: a text sent once at a fixed value. The jobs own the values
// (play/progress_stages.h) and hand them to the steps that reach them. Any thread; never fails.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/app_handle.h"
#include "core/progress.h"

namespace veltrin {

// The text, sent at `value` of 100 with `emit_milestone`.
struct ProgressMilestone {
  std::string_view text;
  uint64_t value = 0;
  bool network = false;  // a download: the line waits for the network
};

// Sends `milestone` with `emit_progress` (never throttled away).
inline void emit_milestone(AppHandle& app, const ProgressMilestone& milestone) {
  emit_progress(app, milestone.text, milestone.value, 100, milestone.network);
}

}  // namespace veltrin
