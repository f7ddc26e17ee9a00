/*
 * Pins the set of plugin commands granted to the main window from three sides: the total, the
 * count per area, and sample names that must be in or out. The counts alone would not notice one
 * grant swapped for another in the same area; the name lists catch that for the commands they
 * mention.
 */
#include "app/permissions.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(MainWindowAllowedCommands, NinetySevenGrants) {
  auto allowed = main_window_allowed_commands();
  EXPECT_EQ(allowed.size(), 97u);
  std::map<std::string, int> per_area;
  for (const auto& name : allowed) {
    // Must hold before the cut below, which skips the 7 characters of "plugin:". In
    // "plugin:window|close" the bar is at 13, so 13 - 7 = 6 characters remain: "window".
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    per_area[name.substr(7, name.find('|') - 7)]++;
  }
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 8},
                                                  {"event", 4},
                                                  {"image", 5},
                                                  {"menu", 22},
                                                  {"path", 8},
                                                  {"resources", 1},
                                                  {"tray", 12},
                                                  {"webview", 4},
                                                  {"window", 33}}));
  for (const char* name :
       {"plugin:window|toggle_maximize", "plugin:window|minimize", "plugin:window|close",
        "plugin:window|start_dragging", "plugin:window|set_focus",
        "plugin:window|internal_toggle_maximize", "plugin:window|is_maximized",
        "plugin:window|inner_size", "plugin:path|resolve_directory", "plugin:app|version",
        "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
        "plugin:event|emit_to"}) {
    EXPECT_TRUE(allowed.contains(name)) << name;
  }
  // Near misses count as well: toggle_maximize is granted but maximize is not, and a wrong case,
  // an absent prefix or an unknown plugin finds nothing.
  for (const char* name :
       {"plugin:window|maximize", "plugin:window|unmaximize", "plugin:window|unminimize",
        "plugin:window|set_size", "plugin:window|set_position", "plugin:window|set_title",
        "plugin:window|set_decorations", "plugin:window|hide", "plugin:window|create",
        "plugin:webview|create_webview_window", "plugin:app|exit", "plugin:nosuch|listen",
        "plugin:window|Close", "window|close", "state"}) {
    EXPECT_FALSE(allowed.contains(name)) << name;
  }
}

}  // namespace
}  // namespace veltrin
