// The packs feed: the web service's list of current packs (version, build, link, digest, size,
// keyed by pack id), fetched into the shared `packs_cache`, kept on disk as "packs-cache.json" and
// announced to the page with a "pack-update" event (and "launcher-state" when the feed changed).
// The file is written on the run's first successful refresh and whenever the feed changes.
//
// Refreshes come from the watcher thread, `pack_update`, `play` and `reinstall`, and may overlap:
// each builds its own client, the shared values are only copied under their own locks, and the
// cache file is written by one refresh at a time. A failed refresh changes nothing and is neither
// shown nor logged. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/app_handle.h"
#include "core/json.h"

namespace veltrin {

// Total time-outs of a refresh, by caller.
inline constexpr int kPacksFeedWatcherSeconds = 10;
inline constexpr int kPacksFeedCommandSeconds = 8;
inline constexpr int kPacksFeedJobSeconds = 5;  // `play` and `reinstall`

// Feed answers larger than this are refused.
inline constexpr uint64_t kPacksFeedMaxBytes = 4u << 20;

// Fetches, stores and announces the feed; false on any failure of the fetch.
bool refresh_packs_feed(AppHandle& app, int seconds);

// Where the feed is fetched from: the configuration's "packs_url" (trimmed) when it is an https
// address, else the normalised "site_url" followed by "/api/packs.php".
std::string packs_feed_address(const LauncherConfig& config);

// The usable packs of a feed document, an object with a "packs" array or a single "pack" (pack id
// -> pack object, later ids winning), or none when the document holds no usable pack.
std::optional<json> packs_from_feed(const json& document);

// The "pack-update" payload taken from a `LauncherState` snapshot.
json pack_update_payload(const json& state);

// The watcher's pause after a refresh: 600 s after a success, else 2, 5, 15, 30 s for 0, 1, 2, 3
// earlier failures in a row and 600 s from then on.
std::chrono::seconds pack_watcher_pause(bool succeeded, unsigned failures_before);

// The watcher loop, checking `go_on` before each refresh; `run_pack_update_watcher` runs it
// forever. Waits only through `pause_for` (core/clock.h).
void run_pack_update_watcher_while(AppHandle& app, const std::function<bool()>& go_on);

}  // namespace veltrin
