/*
 * Gathers configuration, settings, pack records and process-wide flags into one flat JSON object
 * for the page. The configuration and settings are loaded first and select the current pack; a
 * context built from them then drives readiness, paths and most of the fields. Other packs go
 * through the same context and readiness steps, sharing one cache of pack metadata. The packs
 * cache is loaded before its status flag is read, and that single reading serves the whole answer.
 */
#include "app/state_snapshot.h"

#include <system_error>

#include "config/config.h"
#include "config/pack_context.h"
#include "config/pack_meta_file.h"
#include "config/pack_records.h"
#include "core/file_io.h"
#include "core/launcher_state.h"
#include "core/packs_cache.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "platform/memory.h"
#include "play/readiness.h"
#include "provision/java_discovery.h"

namespace veltrin {
namespace {

// The member `key` of `obj` copied, or `fallback` when `obj` has no such member.
json copied(const json& obj, const char* key, json fallback) {
  // The fallback covers only an absent member or a value that is not an object. A member stored as
  // null is returned as null, so an "image" of null does not become the default banner.
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end()) return *it;
  }
  return fallback;
}

// The news view shows the feed's first items (ui/app.js, NEWS_SHOWN); a state carries those
// alone, so it costs the same with a feed of any length.
constexpr size_t kNewsItemsShown = 100;

// Suits fields that must be a real boolean; copied would pass on a stored value of any type.
bool bool_or_false(const json& obj, const char* key) { return get_bool(obj, key).value_or(false); }

// One entry per visible pack of `records`, each with its own readiness and installed version;
// `ready_count` counts the ready ones.
json snapshot_pack_list(const LauncherConfig& config, const Settings& settings,
                        const std::vector<PackRecord>& records, bool known, PackMetaReads& metas,
                        int64_t& ready_count) {
  json packs = json::array();
  ready_count = 0;
  for (const json& record : records) {
    // Only an explicit false hides a pack; a record that yields no value for "visible" is listed
    // and counted.
    if (get_bool(record, "visible") == std::optional<bool>(false)) continue;
    PackContext pack_ctx = build_pack_context(config, settings, record, metas);
    const PackMetaRecord& meta = metas.of(pack_ctx.instance_dir);
    bool ready = is_game_ready(pack_ctx, known, meta).ready;
    if (ready) ++ready_count;
    packs.push_back({
        {"id", copied(record, "id", nullptr)},
        {"name", copied(record, "name", nullptr)},
        {"version", copied(record, "version", nullptr)},
        {"minecraft_version", copied(record, "minecraft_version", nullptr)},
        {"category", copied(record, "category", nullptr)},
        {"image", copied(record, "image", "assets/banner.jpg")},
        {"news", copied(record, "news", nullptr)},
        {"ready", ready},
        {"installed_version", copied(meta.document(), "installed_version", "")},
    });
  }
  return packs;
}

// The path of the downloaded Java runtime under `game_root`, or "" while there is none.
std::string snapshot_runtime_java(const std::filesystem::path& game_root) {
  // The error_code overload reports a failed lookup as false instead of throwing, so an unreadable
  // path gives "" like a missing one.
  std::filesystem::path p = locate_java_in_runtime(game_root);
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) ? path_text(p) : std::string();
}

// The machine's Java choices; when the downloaded runtime (`runtime_path`) exists it leads, and
// a machine entry that is the same runtime (by resolved path) is dropped.
json snapshot_java_choices(const std::filesystem::path& game_root,
                           const std::string& runtime_path) {
  // The search is passed as a callable, not run here, so java_choices decides whether the machine
  // is searched at all.
  json choices = java_choices([] { return list_system_javas(); });
  if (runtime_path.empty()) return choices;
  const std::filesystem::path runtime = locate_java_in_runtime(game_root);
  std::error_code ec;
  // If this fails, ec stays set and duplicates are found by path text alone.
  const std::filesystem::path runtime_real = std::filesystem::canonical(runtime, ec);
  json filtered = json::array();
  filtered.push_back(java_choice(runtime));
  for (const auto& c : choices) {
    if (c.is_object()) {
      const std::string path = get_string(c, "path").value_or("");
      // The text comparison comes first since it needs no file access. The canonical one catches
      // the same runtime reached through a symbolic link; an entry that cannot be resolved is
      // kept.
      if (path == runtime_path) continue;
      std::error_code other_ec;
      if (!ec && std::filesystem::canonical(path, other_ec) == runtime_real && !other_ec) continue;
    }
    filtered.push_back(c);
  }
  return filtered;
}

}  // namespace

// Supplies the usual configuration loader; the work is in the overload below, where a caller can
// pass its own.
json launcher_state_snapshot() {
  return launcher_state_snapshot([] { return load_launcher_config(); });
}

json launcher_state_snapshot(const std::function<LauncherConfig()>& load_config) {
  // One load of each for the whole answer, so every part of it comes from the same files.
  const LauncherConfig config = load_config();
  // One copy serves pack selection, every pack context and the flags read directly at the end, so
  // a save made meanwhile cannot split the answer.
  const Settings settings = load_settings();
  const std::vector<PackRecord> records = config_packs(config);
  json selected = select_pack(records, settings);
  // Each pack's "pack-meta.json" is read once for the whole answer.
  PackMetaReads metas;
  PackContext ctx = build_pack_context(config, settings, selected, metas);

  // Must precede the reading of packs_known, so that whatever the one-time load leaves there
  // already counts in this snapshot.
  load_packs_cache();
  // Read once and passed to both readiness checks, so the selected pack, the list and
  // "packs_known" agree even if another thread changes the flag meanwhile.
  bool known = packs_known.load() != kPacksUnknown;
  const PackMetaRecord& meta = metas.of(ctx.instance_dir);
  PackReadiness readiness = is_game_ready(ctx, known, meta);

  int64_t ready_count = 0;
  // Also fills ready_count, so this must run before that value is put into the state.
  json packs = snapshot_pack_list(config, settings, records, known, metas, ready_count);

  std::string site_url = normalize_base_url(get_string(config, "site_url").value_or(""));
  // User "alex" gives the site address followed by "/skins/alex.png"; without a user name the
  // field is empty rather than a path to ".png".
  std::string skin_url = ctx.username.empty() ? "" : site_url + "/skins/" + ctx.username + ".png";

  // A probe of zero or less means the size is unknown: total_ram is then 0 and max_ram falls back
  // to 8. A probe of 16 gives 16 for both.
  int64_t probed = detect_total_ram_gb();
  uint64_t total = probed > 0 ? static_cast<uint64_t>(probed) : 0;

  const std::string runtime_path = snapshot_runtime_java(ctx.game_root);
  // A path of white space alone counts as unset and shows the downloaded runtime. When that is
  // missing too, the field is "".
  std::string java_path = trim_ws(ctx.java_path).empty() ? runtime_path : ctx.java_path;
  json choices = snapshot_java_choices(ctx.game_root, runtime_path);

  // The selected pack's own news wins, even when it is null; the configuration's news is used only
  // when the pack has no such member.
  json news = copied(selected, "news", copied(config, "news", nullptr));
  // No cached feed gives an empty array, so the page gets an array either way.
  json news_items = news_cache_head(kNewsItemsShown).value_or(json::array());

  json state = json::object();
  state["ok"] = true;
  state["brand"] = copied(config, "brand_name", nullptr);
  state["news"] = std::move(news);
  state["news_items"] = std::move(news_items);
  state["news_error"] = news_error_text();
  state["pack_id"] = ctx.id;
  state["pack_name"] = ctx.name;
  state["image"] = copied(selected, "image", "assets/banner.jpg");
  state["packs"] = std::move(packs);
  state["ready_count"] = ready_count;
  state["username"] = ctx.username;
  // Derived from the token alone, so a remembered user name without a token shows as logged out.
  state["logged_in"] = !ctx.access_token.empty();
  state["auth_unreadable"] = bool_or_false(settings, "auth_enc_unreadable");
  state["game_running"] = game_running.load();
  state["uuid"] = ctx.uuid;
  state["site_url"] = site_url;
  state["skin_url"] = skin_url;
  state["ram_gb"] = ctx.ram_gb;
  state["min_ram"] = copied(config, "min_ram_gb", nullptr);
  state["max_ram"] = total > 0 ? total : 8;
  state["total_ram"] = total;
  state["ready"] = readiness.ready;
  // Simply the opposite of "ready", so it is also true for a pack that was never installed.
  // "pack_update" below carries the separate verdict from the readiness check.
  state["update"] = !readiness.ready;
  state["pack_update"] = readiness.update;
  state["pack_checking"] = readiness.checking;
  state["pack_downgrade"] = readiness.downgrade;
  state["packs_known"] = known;
  state["pack_build"] = ctx.build;
  // Missing metadata gives "" here and 0 for the build, so both keys are present even for a pack
  // that is not installed.
  state["installed_version"] = copied(meta.document(), "installed_version", "");
  state["installed_build"] = copied(meta.document(), "build", 0);
  state["pack_version"] = ctx.version;
  state["minecraft_version"] = ctx.minecraft_version;
  state["jvm_args"] = ctx.jvm_args;
  state["java_path"] = java_path;
  state["java_choices"] = std::move(choices);
  state["fullscreen"] = ctx.fullscreen;
  state["auto_play"] = copied(settings, "auto_play", false);
  state["minimize_on_play"] = copied(settings, "minimize_on_play", false);
  state["launcher_version"] = ctx.launcher_version;
  state["server_ip"] = ctx.server_ip;
  state["server_port"] = ctx.server_port;
  state["auto_join"] = bool_or_false(settings, "auto_join");
  state["auth_notice"] = auth_notice_text();
  return state;
}

// The lambda picks the overload without arguments, which a bare function name would leave
// ambiguous. It captures nothing, so each use builds a new snapshot.
void install_launcher_state_builder() {
  set_launcher_state_builder([] { return launcher_state_snapshot(); });
}

}  // namespace veltrin
