/*
 * Fetches the packs feed, reduces it to an object keyed by pack id and passes it on to the shared
 * cache, the disk and the page. refresh_packs_feed drives one round: fetch_packs gets and filters
 * the document, the cache is replaced, the file is saved when needed, and a payload built from the
 * launcher state is recorded and then emitted. run_pack_update_watcher_while repeats such rounds,
 * with pack_watcher_pause setting the gap between them.
 */
#include "feeds/packs_feed.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>

#include "core/clock.h"
#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/launcher_log.h"
#include "core/launcher_state.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "net/http_client.h"
#include "security/input_checks.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr unsigned kFeedRedirectLimit = 5;
constexpr seconds kFeedConnectTimeout{5};

// The id becomes the key in packs_from_feed, so a candidate without a non-empty string there is
// dropped.
bool usable_pack(const json& candidate) {
  if (!candidate.is_object() || candidate.empty()) return false;
  auto id = get_string(candidate, "id");
  return id && !id->empty();
}

// Steps 2 to 6 of a refresh: the fetched packs, or none on any failure.
std::optional<json> fetch_packs(int total_seconds) {
  std::string address = packs_feed_address(load_launcher_config());

  HttpClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.connect_timeout = clock_timeout(kFeedConnectTimeout);
  options.total_timeout = clock_timeout(seconds(total_seconds));
  options.redirects = RedirectPolicy::https_only(kFeedRedirectLimit);
  auto client = HttpClient::build(options);
  if (!client) return std::nullopt;

  HttpRequest get = HttpRequest::get(address);
  get.header("Accept", "application/json");
  std::string body;
  auto reply = client.value()->stream(
      get, [](const HttpReplyHead& head) { return head.status >= 200 && head.status <= 299; },
      [&body](std::string_view chunk) {
        // The size is tested before the append, so the body never grows past the limit: 4194304
        // bytes still fit, one more does not.
        if (body.size() + chunk.size() > kPacksFeedMaxBytes) return false;
        body.append(chunk);
        return true;
      });
  if (!reply || reply->released || reply->body_error) return std::nullopt;

  auto document = parse_json(body);
  if (!document) return std::nullopt;
  return packs_from_feed(*document);
}

// Overlapping refreshes take turns here, so the last feed fetched is the one left on disk.
std::mutex g_cache_file_mu;

// Catches everything, so a throw from the first event neither stops the second nor turns a stored
// feed into a failed refresh.
void emit_ignoring_failure(AppHandle& app, const char* event, const json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
    // The page misses one notice; the next refresh sends it again.
  }
}

}  // namespace

void save_packs_cache_file(const json& packs) {
  std::lock_guard lock(g_cache_file_mu);
  const fs::path dir = data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A clock set before 1970 gives a negative count, which the cast to uint64_t would turn into a
  // huge one, hence the floor of 0.
  int64_t now = std::max<int64_t>(0, unix_seconds(std::chrono::system_clock::now()));
  std::string text = dump_compact(json{{"packs", packs}, {"saved_at", static_cast<uint64_t>(now)}});
  (void)write_file_atomically(dir / "packs-cache.json", text, {.mode = 0644, .exact_mode = true});
}

std::string packs_feed_address(const LauncherConfig& config) {
  if (auto configured = get_string(config, "packs_url")) {
    std::string url = trim_ws_copy(*configured);
    if (require_https_url(url)) return url;
  }
  return normalize_base_url(get_string(config, "site_url").value_or("")) + "/api/packs.php";
}

std::optional<json> packs_from_feed(const json& document) {
  if (!document.is_object()) return std::nullopt;
  json packs = json::object();
  auto add = [&packs](const json& candidate) {
    // usable_pack must run first: reading "id" from a const object and converting it relies on the
    // member being there as a string.
    if (usable_pack(candidate)) packs[candidate["id"].get<std::string>()] = candidate;
  };
  // A "packs" array decides alone, even when it is empty; a "packs" member of another type lets
  // "pack" be tried.
  if (auto list = document.find("packs"); list != document.end() && list->is_array()) {
    for (const json& candidate : *list) add(candidate);
  } else if (auto one = document.find("pack"); one != document.end() && one->is_object()) {
    add(*one);
  } else {
    return std::nullopt;
  }
  // No packs counts as a failure rather than an empty feed, so the refresh keeps the cache it had
  // instead of emptying it.
  if (packs.empty()) return std::nullopt;
  return packs;
}

json pack_update_payload(const json& state) {
  // A missing key becomes null, as does each key of a state that is not an object, so the payload
  // has the same members every time.
  auto field = [&state](const char* key) -> json {
    if (!state.is_object()) return nullptr;
    auto it = state.find(key);
    return it == state.end() ? json(nullptr) : *it;
  };
  // Only a JSON true counts as available; 1 or "true" gives false.
  json available = field("pack_update");
  return {
      {"available", available.is_boolean() && available.get<bool>()},
      {"pack_id", field("pack_id")},
      {"pack_name", field("pack_name")},
      {"version", field("pack_version")},
      {"build", field("pack_build")},
      {"installed_version", field("installed_version")},
  };
}

bool refresh_packs_feed(AppHandle& app, int total_seconds) {
  std::optional<json> packs;
  try {
    packs = fetch_packs(total_seconds);
  } catch (const std::exception&) {
    packs.reset();
  }
  if (!packs) return false;

  // Read before the exchange below overwrites it: the run's first fetch has to write the file even
  // when the feed equals what the cache already held.
  uint8_t old_known = packs_known.load();
  std::optional<json> previous = replace_packs_cache(*packs);
  bool changed = !previous || *previous != *packs;
  packs_known.exchange(kPacksFetched);

  if (old_known != kPacksFetched || changed) {
    try {
      save_packs_cache_file(*packs);
    } catch (const std::exception&) {
      // The feed is in memory; the file catches up at the next changed feed or the next run.
    }
  }

  // Both events below are built from this one snapshot, so they agree with each other.
  json state = current_launcher_state();
  json payload = pack_update_payload(state);
  set_pack_update_record(payload);

  if (changed) emit_ignoring_failure(app, "launcher-state", state);
  emit_ignoring_failure(app, "pack-update", payload);
  return true;
}

std::chrono::seconds pack_watcher_pause(bool succeeded, unsigned failures_before) {
  static constexpr seconds kBackoff[] = {seconds(2), seconds(5), seconds(15), seconds(30)};
  // The size test also guards the index below: 3 is the last valid one, and 4 already gets the
  // long pause.
  if (succeeded || failures_before >= std::size(kBackoff)) return seconds(600);
  return kBackoff[failures_before];
}

void run_pack_update_watcher_while(AppHandle& app, const std::function<bool()>& go_on) {
  unsigned failures = 0;
  while (go_on()) {
    bool ok = refresh_packs_feed(app, kPacksFeedWatcherSeconds);
    // The count does not yet include the round just run; raising it first would skip the 2 s step.
    pause_for(pack_watcher_pause(ok, failures));
    // The cap keeps the counter from ever wrapping to 0, which would bring the short pauses back;
    // from 4 on the pause is the same anyway.
    failures = ok ? 0 : std::min(failures + 1, 100u);
  }
}

}  // namespace veltrin
