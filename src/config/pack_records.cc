/*
 * Turns catalogue entries of whatever JSON kind into uniform records and picks the one to work
 * with. `config_packs` hands each array element and its index to `normalize_pack`, whose helpers
 * put a default in place of a missing or mistyped value. `select_pack` then chooses by the
 * player's setting, and `selected_pack` chains the loads, the normalising and the choice.
 */
#include "config/pack_records.h"

#include <string>

#include "config/update_rules.h"
#include "core/settings.h"

namespace veltrin {
namespace {

std::string nonempty_string_or(const json& entry, const char* key, const char* fallback) {
  auto s = get_string(entry, key);
  return s && !s->empty() ? *s : fallback;
}

std::string pack_id(const json& entry, size_t position) {
  auto raw = get_string(entry, "id");
  // Counted from 1: the first entry without an id becomes "pack-1".
  if (!raw || raw->empty()) return "pack-" + std::to_string(position + 1);
  std::string id;
  // The id names the instance folder, so separators and dots are dropped: "../a b" becomes "ab".
  // Two different raw ids can therefore end up equal, and `select_pack` then finds the earlier
  // one.
  for (char c : *raw) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      id += c;
    }
  }
  return id.empty() ? "pack" : id;
}

// An integer fitting int64 as it is; a larger one, a float or any other kind gives 1.
int64_t pack_build(const json& entry) { return get_int(entry, "build").value_or(1); }

uint64_t pack_size(const json& entry) {
  auto it = entry.find("size");
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // A signed number can hold a non-negative size too; negative ones and floats fall through to 0.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(it->get<int64_t>());
  }
  return 0;
}

// The value is copied without a check of its kind, so whoever reads these keys must judge it.
json copied_or_null(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? json(nullptr) : *it;
}

}  // namespace

PackRecord normalize_pack(const json& element, size_t position) {
  static const json kNone = json::object();
  // A reference, not a copy; the static empty object outlives it and lets a non-object element run
  // through the same defaults.
  const json& entry = element.is_object() ? element : kNone;
  PackRecord r = json::object();
  r["id"] = pack_id(entry, position);
  r["name"] = nonempty_string_or(entry, "name", "Сборка");
  r["version"] = nonempty_string_or(entry, "version", "1");
  r["build"] = pack_build(entry);
  r["minecraft_version"] = nonempty_string_or(entry, "minecraft_version", "1.20.1");
  r["forge_version"] = nonempty_string_or(entry, "forge_version", "47.4.13");
  r["java_runtime"] = nonempty_string_or(entry, "java_runtime", "java-runtime-gamma");
  r["url"] = get_string(entry, "url").value_or("");
  r["category"] = nonempty_string_or(entry, "category", "Техно");
  r["visible"] = get_bool(entry, "visible").value_or(true);
  r["placeholder"] = get_bool(entry, "placeholder").value_or(false);
  r["image"] = nonempty_string_or(entry, "image", "assets/banner.jpg");
  r["server_ip"] = copied_or_null(entry, "server_ip");
  r["server_port"] = copied_or_null(entry, "server_port");
  r["news"] = get_string(entry, "news").value_or("");
  r["update_paths"] = copied_or_null(entry, "update_paths");
  std::optional<UpdateRules> rules;
  if (auto it = entry.find("update_rules"); it != entry.end()) rules = parse_update_rules(*it);
  // Written back from the parsed form, so the record holds normalised patterns, or null when no
  // pattern was usable.
  r["update_rules"] = rules ? update_rules_to_json(*rules) : json(nullptr);
  auto sha = entry.find("sha256");
  r["sha256"] = sha == entry.end() ? "" : pack_digest_text(*sha).value_or("");
  r["size"] = pack_size(entry);
  return r;
}

std::vector<PackRecord> config_packs(const LauncherConfig& config) {
  std::vector<PackRecord> records;
  if (!config.is_object()) return records;
  auto packs = config.find("packs");
  if (packs == config.end() || !packs->is_array()) return records;
  records.reserve(packs->size());
  // Bad elements are not skipped, so a record's index equals its element's index.
  for (size_t i = 0; i < packs->size(); ++i) records.push_back(normalize_pack((*packs)[i], i));
  return records;
}

PackRecord select_pack(const std::vector<PackRecord>& records, const json& settings) {
  const std::string wanted = get_string(settings, "pack_id").value_or("");
  const PackRecord* first_visible = nullptr;
  for (const PackRecord& r : records) {
    // A missing "visible" does not equal false, so such a record counts as visible. Hidden records
    // are dropped before the id test: a saved "pack_id" naming one falls back to the first visible
    // pack.
    if (get_bool(r, "visible") == false) continue;
    if (first_visible == nullptr) first_visible = &r;
    if (get_string(r, "id") == wanted) return r;
  }
  if (first_visible != nullptr) return *first_visible;
  if (!records.empty()) return records.front();
  // Keys such as "build" and "url" are absent here, so readers need fallbacks of their own.
  return json{
      {"id", "tfg"}, {"name", "TerraFirmaGreg-Modern"}, {"version", "0.13.10"}, {"visible", true}};
}

PackRecord selected_pack() {
  std::vector<PackRecord> records = config_packs(load_launcher_config());
  return select_pack(records, load_settings());
}

}  // namespace veltrin
