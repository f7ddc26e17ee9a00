#include "core/packs_cache.h"

#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/shared_state.h"

namespace veltrin {

void load_packs_cache() {
  if (packs_cache_loaded.exchange(true)) return;
  json doc = read_json_or_empty(data_dir() / "packs-cache.json");
  if (!doc.is_object()) return;
  auto it = doc.find("packs");
  if (it == doc.end() || !it->is_object() || it->empty()) return;
  fill_packs_cache_if_empty(*it);
}

}  // namespace veltrin
