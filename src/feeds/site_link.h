// Whether the community web service answers: one quick GET of its news endpoint, "online" when a
// 2xx reply's body holds the bytes "items" in double quotes. Never fails; nothing is logged or
// kept. Any thread; calls share nothing.
#pragma once

#include <chrono>
#include <string>

#include "config/config.h"
#include "core/json.h"

namespace veltrin {

struct SiteLinkOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds total_timeout{4000};
  std::string ca_file;  // empty: the build's
};

// The probe address: the configured "site_url" made a base address, then "/api/news.php".
std::string site_probe_address(const LauncherConfig& config);

// {"ok": true, "online": true or false}.
json probe_site_link(const LauncherConfig& config, const SiteLinkOptions& options = {});

}  // namespace veltrin
