// LauncherConfig: brand, game server, memory slider floor, web-service endpoints and the pack
// catalogue, rebuilt on every call from the embedded default configuration, the "config.json"
// overlays and the cached packs feed; never written anywhere.
//
// Overlays are looked for in the application's resource folder (on Linux the installed data
// folder <executable's folder>/../share/veltrin, with its "resources" and "resources/resources"
// subfolders) and next to the executable (the folder of /proc/self/exe and its "resources"
// subfolder), later ones overriding earlier ones key by key. An overlay never sets the pack list
// or an endpoint key.
//
// Any thread. `load_launcher_config` takes only the `packs_cache` lock (to copy it) and calls
// `load_packs_cache`; `normalize_base_url` touches no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrin {

using LauncherConfig = json;

// The embedded default configuration, parsed (the built-in addresses filled in).
LauncherConfig embedded_launcher_config();

// The keys an overlay may not set.
bool is_protected_config_key(std::string_view key);

// Where overlays are looked for; either part may be unknown.
struct ConfigOverlayPlaces {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable;  // the running program's path
};
ConfigOverlayPlaces default_config_overlay_places();
// The five candidate "config.json" paths, in overlay order, for the places that are known.
std::vector<std::filesystem::path> config_overlay_candidates(const ConfigOverlayPlaces& places);

// The configuration for this process's places. The handle is not needed on Linux (the resource
// folder follows from the executable) and is kept for callers' symmetry.
LauncherConfig load_launcher_config();
LauncherConfig load_launcher_config(const ConfigOverlayPlaces& places);

// Lays the cached feed (pack id -> feed pack object) over the catalogue's matching packs.
void overlay_cached_packs(LauncherConfig& config, const json& cached_packs);

// A pack's "sha256" value (null when the pack has none): none when it is null or a blank string;
// the trimmed lower-case digest when it is 64 hex digits; any other value as given (a string as it
// is, another kind as its JSON text), so that the pack's fetch refuses it as a malformed digest
// rather than installing the archive unchecked.
std::optional<std::string> pack_digest_text(const json& value);

// `text` trimmed and without trailing "/" when it is an https address (host, no user info, no
// query or fragment); otherwise the built-in web-service base.
std::string normalize_base_url(std::string_view text);

}  // namespace veltrin
