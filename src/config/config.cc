/*
 * Builds the launcher configuration as one JSON object in layers. The embedded text comes first,
 * with the built-in addresses filled in, then the overlay files key by key, then the cached feed
 * laid over packs that are already in the catalogue. The two file layers have different reach:
 * overlays replace top-level keys but not the protected ones, while the feed changes a fixed set
 * of fields inside packs matched by id. The cache must be loaded before it is copied, and feed
 * values are checked one at a time, so a bad one leaves the embedded value in place.
 */
#include "config/config.h"

#include <unistd.h>

#include <array>

#include "config/update_rules.h"
#include "core/builtin.h"
#include "core/file_io.h"
#include "core/packs_cache.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "core/version.h"
#include "security/digest.h"
#include "security/input_checks.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// The default configuration shipped in the executable. The community server's address, the web
// service's base and the "tfg" archive link are built-in settings, filled in after parsing.
constexpr char kEmbeddedConfig[] = R"json({
  "brand_name": "Veltrin",
  "server_name": "Veltrin",
  "server_ip": "",
  "server_port": 25784,
  "recommended_ram_gb": 8,
  "min_ram_gb": 4,
  "max_ram_gb": 16,
  "launcher_version": ")json" VELTRIN_VERSION_TEXT R"json(",
  "update_url": "",
  "news_url": "",
  "packs_url": "",
  "packs": [
    {
      "id": "tfg",
      "name": "TerraFirmaGreg-Modern",
      "version": "0.13.15",
      "build": 4,
      "minecraft_version": "1.20.1",
      "forge_version": "47.4.13",
      "java_runtime": "java-runtime-gamma",
      "url": "",
      "category": "Техно",
      "visible": true,
      "image": "assets/banner.jpg",
      "news": "Сборка TerraFirmaGreg-Modern.",
      "server_ip": "",
      "server_port": 25565,
      "update_paths": ["mods"],
      "update_rules": {
        "replace": ["mods"],
        "merge": [],
        "add_missing": [
          "options.txt", "servers.dat", "local/ftbquests/client-config.snbt",
          "local/ftbchunks/client-config.snbt", "local/ftblibrary-client.snbt",
          "config/clickthrough.json"
        ],
        "keep": [
          "saves", "screenshots", "xaero", "XaeroWaypoints", "XaeroWorldMap", "journeymap",
          "schematics", "logs", "crash-reports", "server-resource-packs", "fancymenu_data",
          "optionsof.txt", "optionsshaders.txt", "config/xaero/**", "config/xaerohud.txt",
          "config/xaeropatreon.txt", "config/jei/jei-client.ini",
          "config/voicechat/voicechat-client.properties",
          "config/voicechat/player-volumes.properties",
          "config/voicechat/category-volumes.properties", "config/oculus.properties",
          "config/iris*", "config/DistantHorizons.toml", "config/embeddium-options.json",
          "config/sodium-extra-options.json",
          "config/inventoryprofilesnext/inventoryprofiles.json", "config/MouseTweaks.cfg",
          "config/InventoryHUD/**", "config/fzzy_config/keybinds.toml",
          "config/ModernUI/client.toml", "config/sound_physics_remastered/**",
          "config/ambientsounds-client.json", "config/extremesoundmuffler-client.toml",
          "config/shouldersurfing-client.toml", "config/firstperson.json", "config/freecam.toml",
          "config/betterf3.toml", "config/chat_heads.json5", "config/craftpresence.json",
          "config/seasonhud-client.toml"
        ]
      }
    },
    {
      "id": "demo-magic",
      "name": "Магическая сборка",
      "version": "1.0.0",
      "build": 1,
      "minecraft_version": "1.20.1",
      "forge_version": "47.4.13",
      "java_runtime": "java-runtime-gamma",
      "url": "",
      "category": "Магия",
      "visible": false,
      "placeholder": true,
      "image": "assets/pack-magic.jpg",
      "news": "Тестовая карточка. Файлов нет, она только для проверки каталога.",
      "server_ip": ""
    },
    {
      "id": "demo-adventure",
      "name": "Приключения",
      "version": "1.0.0",
      "build": 1,
      "minecraft_version": "1.20.1",
      "forge_version": "47.4.13",
      "java_runtime": "java-runtime-gamma",
      "url": "",
      "category": "Приключения",
      "visible": false,
      "placeholder": true,
      "image": "assets/pack-adventure.jpg",
      "news": "Тестовая карточка. Файлов нет, она только для проверки каталога.",
      "server_ip": ""
    },
    {
      "id": "demo-tech",
      "name": "Технодемо",
      "version": "1.0.0",
      "build": 1,
      "minecraft_version": "1.20.1",
      "forge_version": "47.4.13",
      "java_runtime": "java-runtime-gamma",
      "url": "",
      "category": "Техно",
      "visible": false,
      "placeholder": true,
      "image": "assets/pack-tech.jpg",
      "news": "Тестовая карточка. Файлов нет, она только для проверки каталога.",
      "server_ip": ""
    },
    {
      "id": "hidden-example",
      "name": "Скрытая сборка",
      "version": "1.0.0",
      "build": 1,
      "minecraft_version": "1.20.1",
      "forge_version": "47.4.13",
      "java_runtime": "java-runtime-gamma",
      "url": "",
      "category": "Техно",
      "visible": false,
      "image": "assets/banner.jpg",
      "news": "Пример. Пока visible равен false, сборка не показывается в каталоге.",
      "server_ip": ""
    }
  ]
})json";

// Compared with whole top-level keys, case included. Because "packs" is listed, the pack array
// stays the embedded one through all overlays, and overlay_cached_packs is the step that alters
// its entries.
constexpr std::array<std::string_view, 12> kProtectedKeys = {
    "packs",     "api_url",   "site_url",   "news_url",    "auth_api",     "auth_url",
    "packs_url", "login_url", "update_url", "modpack_url", "update_token", "yggdrasil_url"};

std::optional<fs::path> executable_path() {
  // readlink writes no terminating NUL and cuts a long target without an error. A result that
  // fills all 4096 bytes may therefore be incomplete and counts as unknown; otherwise the string
  // is shrunk to the returned length.
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return fs::path(buf);
}

// A feed "build" that is an integer from 1 to 2^63-1.
std::optional<int64_t> positive_build(const json& pack) {
  auto it = pack.find("build");
  if (it == pack.end()) return std::nullopt;
  // The unsigned case must come first, because is_number_integer is also true for unsigned values.
  // Reading 2^63 as int64_t would not keep its value, so the range is checked while it is still a
  // uint64_t.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v >= 1 && v <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v);
  } else if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= 1) return v;
  }
  return std::nullopt;
}

// Copies the accepted feed fields onto one catalogue pack. Fields not handled here, such as
// "name", "visible" or "server_ip", keep their catalogue values whatever the feed holds, and a
// rejected field does not stop the ones after it.
void overlay_one_pack(json& pack, const json& cached) {
  if (!cached.is_object()) return;
  if (auto version = get_nonempty_trimmed(cached, "version")) pack["version"] = *version;
  if (auto build = positive_build(cached)) pack["build"] = *build;
  if (auto url = get_string(cached, "url")) {
    std::string trimmed = trim_ws_copy(*url);
    if (require_https_url(trimmed)) {
      pack["url"] = trimmed;
      // The digest and size describe the archive behind the previous address, so both go as soon
      // as a new address is accepted. Keeping them would check the new archive against the old
      // one's values. When the feed's address is refused, its digest and size are ignored too, and
      // the three fields stay a matching set.
      pack.erase("sha256");
      pack.erase("size");
      if (auto sha = cached.find("sha256"); sha != cached.end()) {
        if (auto digest = pack_digest_text(*sha)) pack["sha256"] = *digest;
      }
      auto size = cached.find("size");
      // A zero, negative, fractional or non-numeric size leaves the member absent, which
      // build_pack_context later reads as 0.
      if (size != cached.end() && size->is_number_unsigned() && size->get<uint64_t>() != 0) {
        pack["size"] = size->get<uint64_t>();
      }
    }
  }
  if (auto paths = cached.find("update_paths"); paths != cached.end() && paths->is_array()) {
    // Non-strings and blank items are dropped: [" mods ", 5, ""] becomes ["mods"]. If nothing is
    // left, the catalogue's list stays, so the feed can replace the list but cannot empty it.
    json kept = json::array();
    for (const auto& item : *paths) {
      if (!item.is_string()) continue;
      std::string t = trim_ws_copy(item.get_ref<const std::string&>());
      if (!t.empty()) kept.push_back(std::move(t));
    }
    if (!kept.empty()) pack["update_paths"] = std::move(kept);
  }
  if (auto rules_value = cached.find("update_rules"); rules_value != cached.end()) {
    // Rules are stored in the form written back from the parsed value, not as the feed spelled
    // them. Rules that do not parse leave the pack's existing ones.
    if (auto rules = parse_update_rules(*rules_value)) {
      pack["update_rules"] = update_rules_to_json(*rules);
    }
  }
}

}  // namespace

// Parses the text anew on each call, so the caller owns the result and may change it freely. The
// parse throws on malformed JSON, so an edit to the embedded text must keep it valid.
LauncherConfig embedded_launcher_config() {
  LauncherConfig config = json::parse(kEmbeddedConfig);
  const BuiltinSettings& b = builtin();
  config["server_ip"] = b.game_server_ip;
  config["news_url"] = b.web_base_url + "/api/news.php";
  config["packs_url"] = b.web_base_url + "/api/packs.php";
  // Relies on "tfg" being the first pack in the embedded text; reordering the list would give this
  // address to another pack.
  config["packs"][0]["url"] = b.tfg_pack_url;
  return config;
}

bool is_protected_config_key(std::string_view key) {
  for (std::string_view k : kProtectedKeys) {
    if (k == key) return true;
  }
  return false;
}

ConfigOverlayPlaces default_config_overlay_places() {
  ConfigOverlayPlaces places;
  places.executable = executable_path();
  if (places.executable && places.executable->has_parent_path()) {
    // Two parent steps drop the file name and then its folder: /opt/app/bin/veltrin gives
    // /opt/app/share/veltrin.
    places.resource_dir = places.executable->parent_path().parent_path() / "share" / "veltrin";
  }
  return places;
}

// The order of the list is the precedence: load_launcher_config applies it front to back, so the
// last path, "resources/config.json" beside the executable, wins over the other four. Paths are
// only composed here, not checked for existence.
std::vector<fs::path> config_overlay_candidates(const ConfigOverlayPlaces& places) {
  std::vector<fs::path> list;
  if (places.resource_dir) {
    const fs::path& r = *places.resource_dir;
    list.push_back(r / "config.json");
    list.push_back(r / "resources" / "config.json");
    list.push_back(r / "resources" / "resources" / "config.json");
  }
  if (places.executable && places.executable->has_parent_path()) {
    const fs::path dir = places.executable->parent_path();
    list.push_back(dir / "config.json");
    list.push_back(dir / "resources" / "config.json");
  }
  return list;
}

LauncherConfig load_launcher_config() {
  return load_launcher_config(default_config_overlay_places());
}

LauncherConfig load_launcher_config(const ConfigOverlayPlaces& places) {
  LauncherConfig config = embedded_launcher_config();
  for (const fs::path& candidate : config_overlay_candidates(places)) {
    if (!is_regular_file_following_links(candidate)) continue;
    json overlay = read_json_or_empty(candidate, kConfigFileMaxBytes);
    // An overlay whose top level is not an object is passed over, and the later candidates are
    // still tried.
    if (!overlay.is_object()) continue;
    for (auto& [key, value] : overlay.items()) {
      // A value replaces the whole previous one; nested objects are not merged. Keys absent from
      // the embedded text are accepted as well, for example a top-level "update_paths", which
      // choose_update_paths uses for packs without their own.
      if (!is_protected_config_key(key)) config[key] = std::move(value);
    }
  }
  load_packs_cache();
  // The feed is laid on a private copy of the cache, after the overlays. Without a cached feed the
  // packs stay as embedded.
  if (auto cached = packs_cache_copy()) overlay_cached_packs(config, *cached);
  return config;
}

// Walks the catalogue rather than the feed, so a feed entry with an unknown id adds no pack and a
// pack missing from the feed is left as it is. Packs without a string "id" are skipped.
void overlay_cached_packs(LauncherConfig& config, const json& cached_packs) {
  if (!cached_packs.is_object()) return;
  auto packs = config.find("packs");
  if (packs == config.end() || !packs->is_array()) return;
  for (json& pack : *packs) {
    if (!pack.is_object()) continue;
    auto id = pack.find("id");
    if (id == pack.end() || !id->is_string()) continue;
    auto cached = cached_packs.find(id->get_ref<const std::string&>());
    if (cached != cached_packs.end()) overlay_one_pack(pack, *cached);
  }
}

std::optional<std::string> pack_digest_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return dump_compact(value);
  const std::string& text = value.get_ref<const std::string&>();
  if (trim_ws(text).empty()) return std::nullopt;
  // A digest of the wrong length or with other characters is returned untrimmed and unchanged, so
  // it stays present and differs from "no digest". In the same way the number 12 becomes the text
  // "12" above.
  return normalize_hex_digest(text, 64).value_or(text);
}

std::string normalize_base_url(std::string_view text) {
  std::string s(trim_ws(text));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (auto url = require_https_url(s)) {
    // Callers append a path to the result, as build_pack_context does with "/api/yggdrasil". After
    // a query or fragment that path would become part of it, so such addresses give way to the
    // built-in base.
    if (!url->query && !url->fragment) return s;
  }
  return builtin().web_base_url;
}

}  // namespace veltrin
