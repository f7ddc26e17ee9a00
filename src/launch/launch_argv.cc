#include "launch/launch_argv.h"

#include <algorithm>

#include "core/file_io.h"
#include "core/text.h"
#include "launch/offline_uuid.h"
#include "launch/version_profile.h"
#include "provision/game_files.h"
#include "provision/library_rules.h"
#include "security/input_checks.h"
#include "security/relative_path.h"

namespace veltrin {
namespace {

std::string native_text(const std::filesystem::path& p) { return to_utf8_lossy(p.native()); }

// The "assetIndex" → "id" text of a version document, or none.
std::optional<std::string> asset_index_id_of(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto index = doc.find("assetIndex");
  if (index == doc.end() || !index->is_object()) return std::nullopt;
  return get_string(*index, "id");
}

// The list under "arguments" → `key` of the profile, or none.
const json* argument_list(const json& profile, const char* key) {
  if (!profile.is_object()) return nullptr;
  auto args = profile.find("arguments");
  if (args == profile.end() || !args->is_object()) return nullptr;
  auto list = args->find(key);
  return list != args->end() && list->is_array() ? &*list : nullptr;
}

}  // namespace

std::optional<std::string> existing_asset_index(const std::filesystem::path& game_root,
                                                std::string_view id) {
  if (!is_plain_segment(id)) return std::nullopt;
  std::string name(id);
  if (!is_regular_file_following_links(game_root / "assets" / "indexes" / (name + ".json"))) {
    return std::nullopt;
  }
  return name;
}

std::string choose_asset_index_id(const json& profile, const std::filesystem::path& game_root,
                                  std::string_view minecraft_version) {
  if (auto id = asset_index_id_of(profile)) {
    if (auto found = existing_asset_index(game_root, *id)) return *found;
  }
  json game_version =
      read_json_or_empty(version_file_path(game_root, minecraft_version), kVersionDocumentMaxBytes);
  if (auto id = asset_index_id_of(game_version)) return *id;
  return "5";
}

std::vector<std::string> expand_arguments(const json& list, const PlatformValues& platform) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const json& item : list) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
      continue;
    }
    if (!item.is_object() || !rules_allow(rules_of(item), platform)) continue;
    auto value = item.find("value");
    if (value == item.end()) continue;
    if (value->is_string()) {
      out.push_back(value->get<std::string>());
    } else if (value->is_array()) {
      for (const json& v : *value) {
        if (v.is_string()) out.push_back(v.get<std::string>());
      }
    }
  }
  return out;
}

std::string substitute_placeholders(std::string_view arg, const LaunchPlaceholders& table) {
  std::string text(arg);
  for (const auto& [key, value] : table) {
    const std::string pattern = "${" + key + "}";
    size_t found = text.find(pattern);
    if (found == std::string::npos) continue;
    std::string out;
    size_t pos = 0;
    for (; found != std::string::npos; found = text.find(pattern, pos)) {
      out.append(text, pos, found - pos);
      out += value;
      pos = found + pattern.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

LaunchPlaceholders launch_placeholders(const PackContext& ctx, const LaunchInputs& in) {
  const bool token = !ctx.access_token.empty();
  return {
      {"natives_directory", native_text(in.natives_dir)},
      {"launcher_name", ctx.brand_name},
      {"launcher_version", ctx.launcher_version},
      {"classpath", in.classpath},
      {"auth_player_name", ctx.username},
      {"version_name", in.version_id},
      {"game_directory", native_text(ctx.instance_dir)},
      {"assets_root", native_text(ctx.game_root / "assets")},
      {"assets_index_name", in.asset_index_id},
      {"auth_uuid", ctx.uuid.empty() ? offline_uuid(ctx.username) : ctx.uuid},
      {"auth_access_token", token ? ctx.access_token : "0"},
      {"user_type", token ? "mojang" : "legacy"},
      {"clientid", "0"},
      {"auth_xuid", "0"},
      {"version_type", "release"},
      {"classpath_separator", ":"},
      {"library_directory", native_text(ctx.game_root / "libraries")},
  };
}

std::string auth_server_address(std::string_view yggdrasil_root, std::string_view web_base_url) {
  std::string_view root = trim_ws(yggdrasil_root);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (require_https_url(root)) return std::string(root);
  return std::string(web_base_url) + "/api/yggdrasil";
}

Result<std::string> launch_main_class(const json& profile) {
  if (profile.is_object()) {
    if (auto main = get_string(profile, "mainClass")) return *main;
  }
  return make_error("Нет mainClass", "launch profile has no text \"mainClass\"");
}

Result<std::vector<std::string>> build_launch_argv(const PackContext& ctx, const json& profile,
                                                   const LaunchInputs& in,
                                                   const PlatformValues& platform) {
  Result<std::string> main_class = launch_main_class(profile);
  if (!main_class) return main_class.error();
  const LaunchPlaceholders table = launch_placeholders(ctx, in);

  std::vector<std::string> argv{native_text(in.java)};
  if (!ctx.access_token.empty()) {
    argv.push_back("-javaagent:" + native_text(in.agent_jar) + "=" +
                   auth_server_address(ctx.yggdrasil_root, in.web_base_url));
  }
  argv.push_back("-Dcosmetica.api=" + in.web_base_url + "/api/cosmetica");
  argv.push_back(ctx.ram_gb >= 2 ? "-Xms2G" : "-Xms1G");
  argv.push_back("-Xmx" + std::to_string(std::max<uint64_t>(ctx.ram_gb, 1)) + "G");
  argv.push_back("-XX:+UseG1GC");
  for (std::string& arg : filter_jvm_args(ctx.jvm_args)) argv.push_back(std::move(arg));
  if (const json* jvm = argument_list(profile, "jvm")) {
    for (const std::string& arg : expand_arguments(*jvm, platform)) {
      argv.push_back(substitute_placeholders(arg, table));
    }
  } else {
    argv.push_back("-Djava.library.path=" + native_text(in.natives_dir));
    argv.push_back("-cp");
    argv.push_back(in.classpath);
  }
  argv.push_back(*main_class);

  std::vector<std::string> game;
  if (const json* list = argument_list(profile, "game")) {
    for (const std::string& arg : expand_arguments(*list, platform)) {
      game.push_back(substitute_placeholders(arg, table));
    }
  }
  auto add_missing = [&game](const char* flag, std::string value) {
    if (std::find(game.begin(), game.end(), flag) != game.end()) return;
    game.emplace_back(flag);
    game.push_back(std::move(value));
  };
  add_missing("--gameDir", native_text(ctx.instance_dir));
  add_missing("--assetsDir", native_text(ctx.game_root / "assets"));
  add_missing("--assetIndex", in.asset_index_id);
  for (std::string& arg : game) argv.push_back(std::move(arg));

  if (ctx.fullscreen) argv.emplace_back("--fullscreen");
  if (ctx.auto_join && !ctx.server_ip.empty() && ctx.server_ip != "CHANGE_ME") {
    argv.emplace_back("--quickPlayMultiplayer");
    argv.push_back(ctx.server_port == 25565
                       ? ctx.server_ip
                       : ctx.server_ip + ":" + std::to_string(ctx.server_port));
  }
  return argv;
}

std::string launch_argv_for_log(const std::vector<std::string>& argv,
                                std::string_view access_token) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  if (access_token.empty()) return line;
  std::string masked;
  size_t pos = 0;
  for (size_t found = line.find(access_token); found != std::string::npos;
       found = line.find(access_token, pos)) {
    masked.append(line, pos, found - pos);
    masked += "***";
    pos = found + access_token.size();
  }
  masked.append(line, pos, std::string::npos);
  return masked;
}

}  // namespace veltrin
