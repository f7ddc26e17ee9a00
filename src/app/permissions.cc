/*
 * Expands two constant tables, the per-area default sets and a short list of extra grants, into
 * one flat set of full command names. Each call builds a new set and returns it by value, so a
 * caller can keep or change its copy without affecting others. A command absent from both tables
 * is absent from the result.
 */
#include "app/permissions.h"

#include <utility>
#include <vector>

namespace veltrin {
namespace {

// The names in commands are bare; the "plugin:<area>|" prefix is added only when the set is built.
struct DefaultSet {
  const char* area;
  std::vector<const char*> commands;
};

// The default permission set of each area, in the order the capability lists them.
const std::vector<DefaultSet>& default_sets() {
  // The same bare name may stand under several areas: "new" is listed for image, menu and tray,
  // and each becomes a separate grant.
  static const std::vector<DefaultSet> sets = {
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"window", {"get_all_windows",    "scale_factor",
                  "inner_position",     "outer_position",
                  "inner_size",         "outer_size",
                  "is_fullscreen",      "is_minimized",
                  "is_maximized",       "is_focused",
                  "is_decorated",       "is_resizable",
                  "is_maximizable",     "is_minimizable",
                  "is_closable",        "is_visible",
                  "is_enabled",         "title",
                  "current_monitor",    "primary_monitor",
                  "monitor_from_point", "available_monitors",
                  "cursor_position",    "theme",
                  "is_always_on_top",   "activity_name",
                  "scene_identifier",   "internal_toggle_maximize"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"resources", {"close"}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"}},
  };
  return sets;
}

// Granted beside the default sets.
constexpr std::pair<const char*, const char*> kExtraGrants[] = {
    {"window", "close"},          {"window", "minimize"},        {"window", "set_focus"},
    {"window", "start_dragging"}, {"window", "toggle_maximize"},
};

}  // namespace

// The transparent comparator std::less<> lets a lookup use a string_view or a literal without
// first building a std::string.
std::set<std::string, std::less<>> main_window_allowed_commands() {
  std::set<std::string, std::less<>> allowed;
  auto grant = [&](const char* area, const char* command) {
    // Area "window" and command "close" give "plugin:window|close". The match is on the whole
    // text, so this grant says nothing about "plugin:resources|close". A name granted twice would
    // be kept once.
    allowed.insert(std::string("plugin:") + area + "|" + command);
  };
  for (const auto& set : default_sets()) {
    for (const char* c : set.commands) grant(set.area, c);
  }
  // These go through the same grant step, so the result does not show which table a name came
  // from.
  for (const auto& [area, command] : kExtraGrants) grant(area, command);
  return allowed;
}

}  // namespace veltrin
