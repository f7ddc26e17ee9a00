// The game's command line: the placeholder table, the expansion of a version's argument lists,
// the asset index choice, and the whole argument vector in its fixed order, built as a value from
// the pack context, the launch profile and the paths of the launch. Also the form of the command
// line that may be written to a log (the access token masked).
//
// `existing_asset_index` and `choose_asset_index_id` read the game root; everything else is pure.
// Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/pack_context.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/platform_values.h"

namespace veltrin {

// (key, value) pairs in substitution order; each key stands in arguments as "${key}".
using LaunchPlaceholders = std::vector<std::pair<std::string, std::string>>;

// What the launch has prepared besides the pack context and the profile.
struct LaunchInputs {
  std::filesystem::path java;         // the program, argument 0
  std::string version_id;             // "1.20.1-forge-47.4.13"
  std::filesystem::path natives_dir;  // the natives folder of this launch
  std::string classpath;              // the class path text
  std::string asset_index_id;         // `choose_asset_index_id`
  std::filesystem::path agent_jar;    // the authentication agent; used only with an access token
  std::string web_base_url;           // the built-in web service, without a trailing "/"
};

// `id` when <game root>/assets/indexes/<id>.json is a regular file (links followed) and `id` is a
// plain name segment; else none.
std::optional<std::string> existing_asset_index(const std::filesystem::path& game_root,
                                                std::string_view id);

// The profile's "assetIndex" → "id" when its index file exists; else the game version file's
// "assetIndex" → "id" text (as it stands); else "5".
std::string choose_asset_index_id(const json& profile, const std::filesystem::path& game_root,
                                  std::string_view minecraft_version);

// The texts of an argument list: text elements as they are; an object element whose "rules" the
// platform allows gives its "value" text, or the text elements of its "value" list; anything
// else gives nothing. A value that is not a list gives nothing.
std::vector<std::string> expand_arguments(const json& list, const PlatformValues& platform);

// Each key of the table in turn replaces every "${key}" of the current text, left to right and
// without overlaps; an inserted value is not searched again for its own key but later keys see
// it. Unknown keys stay as written.
std::string substitute_placeholders(std::string_view arg, const LaunchPlaceholders& table);

// The 17 pairs: natives_directory, launcher_name, launcher_version, classpath, auth_player_name,
// version_name, game_directory, assets_root, assets_index_name, auth_uuid (the context's or the
// offline UUID), auth_access_token ("0" without a token), user_type ("mojang" or "legacy"),
// clientid, auth_xuid, version_type, classpath_separator, library_directory.
LaunchPlaceholders launch_placeholders(const PackContext& ctx, const LaunchInputs& in);

// The authentication service for the agent: `yggdrasil_root` trimmed and without trailing "/"
// when it is then an https address without user name or password; else <web base>/api/yggdrasil.
std::string auth_server_address(std::string_view yggdrasil_root, std::string_view web_base_url);

// The profile's "mainClass" text, or the error "Нет mainClass".
Result<std::string> launch_main_class(const json& profile);

// argv: Java; the agent (only with an access token); the cosmetics address; memory; G1; the
// user's filtered JVM arguments; the version's "jvm" arguments (or, without a "jvm" list, the
// library path, "-cp" and the class path); the main class; the version's "game" arguments with
// "--gameDir", "--assetsDir" and "--assetIndex" added when not already there; "--fullscreen";
// quick play to the pack's server ("CHANGE_ME" never). Fails only with "Нет mainClass".
Result<std::vector<std::string>> build_launch_argv(const PackContext& ctx, const json& profile,
                                                   const LaunchInputs& in,
                                                   const PlatformValues& platform);

// The command line as one line for a log: arguments separated by spaces, every occurrence of the
// access token replaced by "***" (an empty token masks nothing).
std::string launch_argv_for_log(const std::vector<std::string>& argv,
                                std::string_view access_token);

}  // namespace veltrin
