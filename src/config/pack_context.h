// PackContext: the working record of one pack for install, launch, mods, server status and the
// state snapshot, resolved from the pack record, the launcher configuration, the settings, the
// pack's "pack-meta.json" and the machine's memory, with every fallback applied.
//
// Built afresh by `build_pack_context` on every use and never cached or written back. A request
// loads the configuration and the settings once and builds every context it needs from those
// (`selected_pack_context` for the common case), so one answer never mixes two versions of a
// file. Any thread; the build holds no lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/pack_meta_file.h"
#include "config/update_rules.h"
#include "core/json.h"
#include "core/settings.h"

namespace veltrin {

struct PackContext {
  // Identity and versions.
  std::string id;       // never empty ("tfg")
  std::string name;     // never empty ("TerraFirmaGreg-Modern")
  std::string version;  // never empty ("0.13.10")
  int64_t build = 1;
  std::string minecraft_version;  // the installed one when "pack-meta.json" names it
  std::string forge_version;      // likewise
  std::string java_runtime;
  std::string launcher_version;
  // Pack download.
  std::string url;     // neither trimmed nor validated
  std::string sha256;  // as given; may be empty (none) or malformed (the fetch refuses it)
  uint64_t size = 0;
  // Game server.
  std::string server_ip;  // trimmed; may be empty
  uint16_t server_port = 25565;
  bool auto_join = false;  // only with a server address
  // Account and services.
  std::string brand_name;
  std::string username;  // trimmed, at most 16 characters
  std::string access_token;
  std::string uuid;
  std::string yggdrasil_root;  // <web service>/api/yggdrasil
  // Game options.
  uint64_t ram_gb = 1;    // always at least 1
  std::string jvm_args;   // the allowed arguments joined by single spaces
  std::string java_path;  // accepted by the Java path check; empty: automatic choice
  bool fullscreen = false;
  // Update policy.
  std::vector<std::string> update_paths;
  std::optional<UpdateRules> update_rules;
  // Folders.
  std::filesystem::path game_root;     // <data>/minecraft, shared by all packs
  std::filesystem::path instance_dir;  // <data>/instances/<id>
  std::filesystem::path cache_dir;     // <data>/cache
};

// Never fails; a `pack` that is not an object gives every pack field its fallback. Reads the
// memory probe and the pack's "pack-meta.json" afresh.
PackContext build_pack_context(const LauncherConfig& config, const Settings& settings,
                               const json& pack);
// The same with "pack-meta.json" taken from `reads`, which the caller judges the pack by too.
PackContext build_pack_context(const LauncherConfig& config, const Settings& settings,
                               const json& pack, PackMetaReads& reads);
// The same with the settings loaded afresh.
PackContext build_pack_context(const LauncherConfig& config, const json& pack);

// The selected pack's context (config/pack_records.h) from one load of the configuration and one
// of the settings.
PackContext selected_pack_context();

// The memory for the game in GiB from the settings' "ram_gb" and the machine's total memory in
// whole GiB (0 when unknown).
uint64_t choose_ram_gb(const json& settings_ram_gb, uint64_t total_gb);

}  // namespace veltrin
