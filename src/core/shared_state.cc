/*
 * Keeps the process-wide values behind small functions, with four plain atomics beside them. Most
 * values sit in a `Guarded`, whose lock lasts for one copy or one swap. Functions that must test
 * and then store take that same mutex themselves, so both steps are one. The progress record and
 * the Java list run the caller's function under their locks; since these mutexes are not
 * recursive, that function must not call back into the one running it.
 */
#include "core/shared_state.h"

#include <mutex>
#include <utility>

namespace veltrin {

std::atomic<bool> job_busy{false};
std::atomic<bool> game_running{false};
std::atomic<uint8_t> packs_known{kPacksUnknown};
std::atomic<bool> packs_cache_loaded{false};

namespace {

// One guarded value: a lock and the value it protects.
template <typename T>
struct Guarded {
  std::mutex mu;
  T value{};

  T copy() noexcept {
    std::lock_guard<std::mutex> lock(mu);
    return value;
  }
  // The swap leaves the previous value in `next`, so a caller that ignores the result destroys it
  // after the lock is released.
  T exchange(T next) noexcept {
    std::lock_guard<std::mutex> lock(mu);
    std::swap(value, next);
    return next;
  }
};

Guarded<std::optional<json>> g_packs_cache;
Guarded<std::optional<json>> g_pack_update_slot;
Guarded<std::optional<json>> g_news_cache;
Guarded<std::string> g_news_error;
Guarded<std::string> g_auth_notice;

struct {
  std::mutex mu;
  bool poisoned = false;
  ProgressThrottle record;
} g_progress;

struct {
  std::mutex mu;
  std::optional<json> list;
} g_java_choices;

}  // namespace

std::optional<json> packs_cache_copy() noexcept { return g_packs_cache.copy(); }

std::optional<json> replace_packs_cache(json feed) noexcept {
  return g_packs_cache.exchange(std::move(feed));
}

bool fill_packs_cache_if_empty(json feed) noexcept {
  // Locked here rather than through `copy` and `exchange`: between those two calls another thread
  // could store a feed that this one would overwrite.
  std::lock_guard<std::mutex> lock(g_packs_cache.mu);
  if (g_packs_cache.value) return false;
  g_packs_cache.value = std::move(feed);
  // Set before the lock is released, so a thread that replaces the feed and then stores
  // `kPacksFetched` cannot have that undone by this status.
  packs_known.exchange(kPacksFromCacheFile);
  return true;
}

std::optional<json> pack_update_record() noexcept { return g_pack_update_slot.copy(); }
void set_pack_update_record(json record) noexcept {
  g_pack_update_slot.exchange(std::move(record));
}

std::optional<json> news_cache_head(size_t count) noexcept {
  std::lock_guard<std::mutex> lock(g_news_cache.mu);
  const std::optional<json>& news = g_news_cache.value;
  // Past this line the list is longer than `count`, so the range below stays inside it: 5 items
  // with a count of 3 give the first 3.
  if (!news || !news->is_array() || news->size() <= count) return news;
  return json(news->begin(), news->begin() + static_cast<std::ptrdiff_t>(count));
}
void set_news_cache(json news) noexcept { g_news_cache.exchange(std::move(news)); }

std::string news_error_text() noexcept { return g_news_error.copy(); }
void set_news_error_text(const std::string& text) noexcept { g_news_error.exchange(text); }

std::string auth_notice_text() noexcept { return g_auth_notice.copy(); }
void set_auth_notice_text(const std::string& text) noexcept { g_auth_notice.exchange(text); }

bool set_auth_notice_text_if_empty(const std::string& text) noexcept {
  std::lock_guard<std::mutex> lock(g_auth_notice.mu);
  if (!g_auth_notice.value.empty()) return false;
  g_auth_notice.value = text;
  return true;
}

bool with_progress_throttle(const std::function<void(ProgressThrottle&)>& fn) {
  std::lock_guard<std::mutex> lock(g_progress.mu);
  if (g_progress.poisoned) return false;
  try {
    fn(g_progress.record);
  } catch (...) {
    // Set while the lock is still held, so the next thread to get it cannot use a record that `fn`
    // left half changed.
    g_progress.poisoned = true;
    throw;
  }
  return true;
}

json java_choices(const std::function<json()>& compute) {
  std::lock_guard<std::mutex> lock(g_java_choices.mu);
  if (!g_java_choices.list) {
    try {
      g_java_choices.list = compute();
    } catch (...) {
      return json::array();
    }
  }
  return *g_java_choices.list;
}

void reset_shared_state_for_tests() {
  job_busy = false;
  game_running = false;
  packs_known = kPacksUnknown;
  packs_cache_loaded = false;
  g_packs_cache.exchange(std::nullopt);
  g_pack_update_slot.exchange(std::nullopt);
  g_news_cache.exchange(std::nullopt);
  g_news_error.exchange({});
  g_auth_notice.exchange({});
  {
    std::lock_guard<std::mutex> lock(g_progress.mu);
    g_progress.poisoned = false;
    g_progress.record = {};
  }
  std::lock_guard<std::mutex> lock(g_java_choices.mu);
  g_java_choices.list.reset();
}

}  // namespace veltrin
