/*
 * Moves the packs feed between its disk file and the shared cache, with one size limit passed to
 * both reading and writing. A load runs at most once per process, while saves are serialized by a
 * mutex.
 */
#include "core/packs_cache.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/launcher_log.h"
#include "core/shared_state.h"

namespace veltrin {
namespace {

constexpr const char* kPacksCacheFileName = "packs-cache.json";

// Overlapping saves take turns here, so the last feed saved is the one left on disk.
std::mutex g_packs_cache_file_mu;

}  // namespace

void load_packs_cache() {
  // The flag is set before the file is read, so a load that finds nothing usable is not tried
  // again.
  if (packs_cache_loaded.exchange(true)) return;
  json doc = read_json_or_empty(data_dir() / kPacksCacheFileName, kPacksCacheFileMaxBytes);
  if (!doc.is_object()) return;
  auto it = doc.find("packs");
  if (it == doc.end() || !it->is_object() || it->empty()) return;
  // The cache may have been filled during the read; that feed is kept over the one from disk.
  fill_packs_cache_if_empty(*it);
}

void save_packs_cache_file(const json& packs) {
  std::lock_guard lock(g_packs_cache_file_mu);
  const std::filesystem::path dir = data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  int64_t now = std::max<int64_t>(0, unix_seconds(std::chrono::system_clock::now()));
  std::string text = dump_compact(json{{"packs", packs}, {"saved_at", static_cast<uint64_t>(now)}});
  (void)write_file_atomically(
      dir / kPacksCacheFileName, text,
      {.mode = 0644, .exact_mode = true, .max_bytes = kPacksCacheFileMaxBytes});
}

}  // namespace veltrin
