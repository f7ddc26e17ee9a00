/*
 * Gathers what is needed to install and start one pack into a PackContext, drawing on the pack's
 * catalogue entry, the launcher configuration, the user's settings, the machine's memory and the
 * record in the instance folder. The shorter overloads load or create the missing inputs and pass
 * them on to the last one, which does the work. There the pack id fixes the instance folder, and
 * that folder's record is read last so that its versions override the catalogue's. Missing or
 * mistyped values mostly fall back to defaults instead of failing.
 */
#include "config/pack_context.h"

#include "config/config.h"
#include "config/pack_meta_file.h"
#include "config/pack_records.h"
#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/memory.h"
#include "security/input_checks.h"

namespace veltrin {
namespace {

// A string member with at least one character, unchanged.
std::optional<std::string> nonempty_string(const json& obj, std::string_view key) {
  auto s = get_string(obj, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// A JSON number written without sign, fraction or exponent (or built in memory as a
// non-negative integer).
std::optional<uint64_t> non_negative_int(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// The first `count` characters (code points) of UTF-8 text.
std::string leading_chars(std::string_view s, size_t count) {
  size_t i = 0;
  for (size_t n = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character; any other byte starts one. The loop stops
    // at the start of character count + 1, so a cut never splits a character: two characters of
    // "Яна" end at byte 4.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == count) break;
      ++n;
    }
  }
  return std::string(s.substr(0, i));
}

// Ports beyond 16 bits count as unset, like 0.
uint16_t choose_port(const json& pack, const json& config) {
  // A pack port of 25565 also counts as unset, since it is the default. The embedded "tfg" pack
  // has 25565 and the configuration 25784, so the result is 25784. 25565 is still returned when
  // the configuration gives it or has no usable port.
  if (auto p = non_negative_int(pack, "server_port"); p && *p != 0 && *p != 25565 && *p <= 65535) {
    return static_cast<uint16_t>(*p);
  }
  if (auto c = non_negative_int(config, "server_port"); c && *c != 0 && *c <= 65535) {
    return static_cast<uint16_t>(*c);
  }
  return 25565;
}

// Any non-null "update_paths" in the pack settles the choice, even an empty array or a wrong type;
// both then give an empty list rather than the configuration's.
std::vector<std::string> choose_update_paths(const json& pack, const json& config) {
  const json* source = &config;
  if (pack.is_object()) {
    auto it = pack.find("update_paths");
    if (it != pack.end() && !it->is_null()) source = &pack;
  }
  std::vector<std::string> out;
  if (!source->is_object()) return out;
  auto it = source->find("update_paths");
  if (it == source->end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (!item.is_string()) continue;
    std::string t = trim_ws_copy(item.get_ref<const std::string&>());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Unlike the paths above, pack rules that do not parse fall through to the configuration's rules.
std::optional<UpdateRules> choose_update_rules(const json& pack, const json& config) {
  if (pack.is_object() && pack.contains("update_rules")) {
    if (auto rules = parse_update_rules(pack["update_rules"])) return rules;
  }
  if (config.is_object() && config.contains("update_rules")) {
    return parse_update_rules(config["update_rules"]);
  }
  return std::nullopt;
}

}  // namespace

uint64_t choose_ram_gb(const json& settings_ram_gb, uint64_t total_gb) {
  // Wraps the bare value in an object because get_int looks up a member by key.
  json holder = {{"v", settings_ram_gb}};
  if (auto v = get_int(holder, "v")) {
    if (*v <= 0) return 1;
    // A total of 0 means the memory size is unknown, and 8 becomes the cap. A setting of 12 gives
    // 8 on an 8 GB machine and 12 on a 16 GB one.
    uint64_t cap = total_gb > 0 ? total_gb : 8;
    return std::min(static_cast<uint64_t>(*v), cap);
  }
  if (total_gb == 0) return 8;
  // Half of 1 would round down to 0, hence the separate case. Without a setting, 6 GB gives 3 and
  // 32 GB gives 8.
  if (total_gb == 1) return 1;
  return std::min<uint64_t>(total_gb / 2, 8);
}

PackContext build_pack_context(const LauncherConfig& config, const json& pack) {
  return build_pack_context(config, load_settings(), pack);
}

PackContext selected_pack_context() {
  const LauncherConfig config = load_launcher_config();
  const Settings settings = load_settings();
  // The same settings object selects the pack and fills the context, so both rest on one reading
  // of the settings.
  return build_pack_context(config, settings, select_pack(config_packs(config), settings));
}

PackContext build_pack_context(const LauncherConfig& config, const Settings& settings,
                               const json& pack) {
  PackMetaReads reads;
  return build_pack_context(config, settings, pack, reads);
}

PackContext build_pack_context(const LauncherConfig& config, const Settings& settings,
                               const json& pack, PackMetaReads& reads) {
  std::filesystem::path data = data_dir();

  PackContext ctx;
  ctx.id = nonempty_string(pack, "id").value_or("tfg");
  ctx.name = nonempty_string(pack, "name").value_or("TerraFirmaGreg-Modern");
  ctx.version = nonempty_string(pack, "version").value_or("0.13.10");
  ctx.build = get_int(pack, "build").value_or(1);
  ctx.minecraft_version = nonempty_string(pack, "minecraft_version").value_or("1.20.1");
  ctx.forge_version = nonempty_string(pack, "forge_version").value_or("47.4.13");
  ctx.java_runtime = nonempty_string(pack, "java_runtime").value_or("java-runtime-gamma");
  ctx.launcher_version = kLauncherVersion;

  ctx.url = get_string(pack, "url").value_or("");
  ctx.sha256 = get_string(pack, "sha256").value_or("");
  ctx.size = non_negative_int(pack, "size").value_or(0);

  // A blank pack address falls back to the configuration's. The port is chosen separately, so a
  // pack with its own address but no port of its own still gets the configuration's port.
  if (auto ip = get_nonempty_trimmed(pack, "server_ip")) {
    ctx.server_ip = *ip;
  } else if (auto cip = get_string(config, "server_ip")) {
    ctx.server_ip = trim_ws_copy(*cip);
  }
  ctx.server_port = choose_port(pack, config);
  ctx.auto_join = !ctx.server_ip.empty() && get_bool(settings, "auto_join").value_or(false);

  ctx.brand_name = get_string(config, "brand_name").value_or("Veltrin");
  ctx.username = leading_chars(trim_ws(get_string(settings, "username").value_or("")), 16);
  ctx.access_token = trim_ws_copy(get_string(settings, "access_token").value_or(""));
  ctx.uuid = trim_ws_copy(get_string(settings, "uuid").value_or(""));
  // "site_url" is absent from the embedded defaults and closed to overlays, so a configuration
  // from load_launcher_config ends up with the built-in base here.
  ctx.yggdrasil_root =
      normalize_base_url(get_string(config, "site_url").value_or("")) + "/api/yggdrasil";

  int64_t probed = detect_total_ram_gb();
  // A probe result of zero or less becomes 0, which choose_ram_gb treats as unknown.
  uint64_t total = probed > 0 ? static_cast<uint64_t>(probed) : 0;
  ctx.ram_gb = choose_ram_gb(
      settings.is_object() && settings.contains("ram_gb") ? settings["ram_gb"] : json(), total);
  for (const auto& arg : filter_jvm_args(get_string(settings, "jvm_args").value_or(""))) {
    if (!ctx.jvm_args.empty()) ctx.jvm_args += ' ';
    ctx.jvm_args += arg;
  }
  if (auto jp = get_string(settings, "java_path"); jp && is_java_executable_path(*jp)) {
    ctx.java_path = trim_ws_copy(*jp);
  }
  ctx.fullscreen = get_bool(settings, "fullscreen").value_or(false);

  ctx.update_paths = choose_update_paths(pack, config);
  ctx.update_rules = choose_update_rules(pack, config);

  ctx.game_root = data / "minecraft";
  ctx.instance_dir = data / "instances" / ctx.id;
  ctx.cache_dir = data / "cache";

  // Must follow the assignment of instance_dir. Versions found in the record replace the
  // catalogue's, which may already describe a newer build than the one in the folder; a version
  // the record lacks keeps the value set above.
  const PackMetaRecord& meta = reads.of(ctx.instance_dir);
  if (auto mc = meta.minecraft()) ctx.minecraft_version = *mc;
  if (auto forge = meta.forge()) ctx.forge_version = *forge;
  return ctx;
}

}  // namespace veltrin
