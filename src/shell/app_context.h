// The application context: everything the framework needs before it can start: identity,
// window "main"'s settings, the page's content security policy, the embedded front end, the
// window icon, the command allow-list and the script bridge. Plain data, built once before the
// event loop starts and read only afterwards (UI thread). GTK-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace veltrin::shell {

// One embedded front-end file, stored Brotli-compressed.
struct Asset {
  std::string_view path;  // with a leading "/", as the page requests it
  const unsigned char* data;
  size_t size;        // stored (compressed) bytes
  size_t plain_size;  // bytes once decompressed
};

// The embedded front end: an immutable table looked up by exact path.
struct AssetTable {
  const Asset* assets = nullptr;
  size_t count = 0;
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct WindowSettings {
  std::string label;
  std::string page;  // path in the asset table
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;
  uint8_t background_rgba[4] = {0, 0, 0, 255};
};

struct AppContext {
  Identity identity;
  WindowSettings window;
  std::string content_security_policy;
  AssetTable assets;
  std::string icon_path;  // an asset (PNG) shown as the window icon; empty for none
  // Framework commands ("plugin:<area>|<command>") window `window.label` may call.
  std::set<std::string, std::less<>> allowed_commands;
};

// The framework's answer to a launcher command name that no handler knows.
inline std::string unknown_command_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}
// The framework's refusal of a command the permission table does not allow.
inline std::string acl_refusal_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace veltrin::shell
