// The start-up news fetch: up to four tries of one https GET of the news document (waiting 0, 3,
// 8 and 20 s before them), redirects followed by hand (https only, at most nine), the list kept
// in `news_cache` and the last failure in `news_error`, and a "launcher-state" event after every
// try so the page redraws. A failed try keeps the list fetched earlier.
//
// Runs on its own detached thread (`news_refresh_thread` in feed_commands.h); the waiting, the
// configuration and the event are injectable so tests run without real waits.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "config/config.h"
#include "core/app_handle.h"
#include "security/url.h"

namespace veltrin {

inline constexpr std::array<std::chrono::seconds, 4> kNewsWaits = {
    std::chrono::seconds(0), std::chrono::seconds(3), std::chrono::seconds(8),
    std::chrono::seconds(20)};

struct NewsRefreshOptions {
  std::function<LauncherConfig()> load_config;  // called afresh for every try
  std::function<void(AppHandle&)> emit_state;   // default: a "launcher-state" with a fresh snapshot
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds total_timeout{180'000};
  std::string ca_file;  // empty: the build's
};

// The address the news are fetched from: the configuration's "news_url" when it is a usable
// https address outside the code-hosting web domain, else the built-in one.
std::string news_address(const LauncherConfig& config);

// Whether a request of a news chain that began on `first_host` (lower-cased) carries the
// code-hosting token: only when the build has one, on that same host, over https with no explicit
// port, and only to the code-hosting API and raw-content hosts.
bool wants_code_hosting_token(const Url& current, const std::string& first_host);

// One try: fetches and stores the list, or stores the failure text in `news_error`.
void refresh_news_once(const LauncherConfig& config, const NewsRefreshOptions& options);

// The tries with their waits and events; returns after the first good try or the fourth.
void run_news_refresh(AppHandle& app, const NewsRefreshOptions& options);

}  // namespace veltrin
