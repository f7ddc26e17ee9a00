// The process-wide values shared by command bodies, background threads and the state snapshot.
//
// Every value has its own atomic or lock; no code path holds two of these locks at once. Guarded
// values are only copied in and out under their lock (the accessors below) and no code that can
// throw runs under them: copies of JSON values are noexcept here, so an allocation failure ends
// the process instead of leaving a half-written value behind. The one lock held across foreign
// code is the progress lock (the emitters send an event while holding it); an exception leaving
// that section marks the lock poisoned for the rest of the process, and `with_progress_throttle`
// then refuses to run. All values start empty and nothing is saved at exit. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"

namespace veltrin {

// Set (by exchange) while an install, update, repair, game or file clearing runs. Taken by
// `start_pack_job` and `clear_files_command`, which refuse when the exchange returns true;
// cleared by `play_thread` when its job ends and by `clear_files_command` when it finishes.
extern std::atomic<bool> job_busy;

// Set by `play_thread` once the game survived its start watch; cleared when the game exits and
// again when the job ends. Read by the state snapshot.
extern std::atomic<bool> game_running;

// 0: nothing known of the packs feed, 1: loaded from "packs-cache.json", 2: fetched in this run.
// Set to 1 inside `fill_packs_cache_if_empty` (by `load_packs_cache`), to 2 by
// `refresh_packs_feed` after each successful fetch, once `packs_cache` holds the new feed.
enum : uint8_t { kPacksUnknown = 0, kPacksFromCacheFile = 1, kPacksFetched = 2 };
extern std::atomic<uint8_t> packs_known;

// Makes "packs-cache.json" read at most once per process; exchanged to true by the first
// `load_packs_cache`, whatever that call finds.
extern std::atomic<bool> packs_cache_loaded;

// packs_cache: the packs feed keyed by pack id. Written by `load_packs_cache` (only into an empty
// slot) and `refresh_packs_feed` (replaces it); read by `load_launcher_config`.
std::optional<json> packs_cache_copy() noexcept;
// Replaces the held feed and returns the previous one.
std::optional<json> replace_packs_cache(json feed) noexcept;
// Stores `feed` and sets `packs_known` to 1, both under the lock, only when nothing is held yet;
// true when it stored.
bool fill_packs_cache_if_empty(json feed) noexcept;

// pack_update_slot: the latest pack-update record, stored by `refresh_packs_feed`, answered by
// `pack_update_command`.
std::optional<json> pack_update_record() noexcept;
void set_pack_update_record(json record) noexcept;

// news_cache: the news list, replaced by `news_refresh_thread`; the state snapshot copies its
// head. `news_cache_head(n)` copies at most the first n items of a list (a value of another kind
// whole), so a long feed costs a reader no more than a short one.
std::optional<json> news_cache_head(size_t count) noexcept;
void set_news_cache(json news) noexcept;

// news_error: the failure text of the last news attempt (empty after a success). Written only by
// `news_refresh_thread`; read by it and by the state snapshot.
std::string news_error_text() noexcept;
void set_news_error_text(const std::string& text) noexcept;

// auth_notice: a pending account or settings message for the page. Written by the session check,
// login and logout (which clear it), and by `load_settings` / `save_settings`; it stays until it
// is replaced. The empty text clears it.
std::string auth_notice_text() noexcept;
void set_auth_notice_text(const std::string& text) noexcept;
// Sets the notice only when none is pending (one step under the lock); true when it set it.
bool set_auth_notice_text_if_empty(const std::string& text) noexcept;

// progress_throttle: the progress emitters' record. Written and read only by `emit_progress`
// and `emit_progress_throttled`, which emit their event inside `fn` so events never interleave.
struct ProgressThrottle {
  uint64_t last_value = 0;
  std::optional<MonoTime> last_emit;
};
// Runs `fn` under the progress lock; false, without running it, when the lock is poisoned. An
// exception leaving `fn` poisons the lock and propagates.
bool with_progress_throttle(const std::function<void(ProgressThrottle&)>& fn);

// java_choices_cache: the Java runtimes found on the machine (a JSON array of {"path", "label"}),
// computed by `compute` (`list_system_javas`) on the first call and returned unchanged by every
// later one; concurrent first callers wait for the one computation. When `compute` throws,
// nothing is stored, this call answers an empty array and the next call computes again. `compute`
// runs under this value's lock and must not take any other lock of this header.
json java_choices(const std::function<json()>& compute);

// Returns every value above to its initial state. Tests only, with no other thread running.
void reset_shared_state_for_tests();

}  // namespace veltrin
