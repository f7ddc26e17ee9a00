/*
 * Keeps one process-wide pointer to the function that builds the snapshot, and calls it afresh for
 * each request or event.
 */
#include "core/launcher_state.h"

#include <atomic>

namespace veltrin {
namespace {

std::atomic<LauncherStateBuilder> g_builder{nullptr};

}  // namespace

void set_launcher_state_builder(LauncherStateBuilder builder) {
  // Pairs with the acquire load, so a reader sees what was written before installation.
  g_builder.store(builder, std::memory_order_release);
}

json current_launcher_state() {
  LauncherStateBuilder builder = g_builder.load(std::memory_order_acquire);
  return builder ? builder() : json::object();
}

json emit_launcher_state(AppHandle& app) {
  json state = current_launcher_state();
  app.emit("launcher-state", state);
  return state;
}

}  // namespace veltrin
