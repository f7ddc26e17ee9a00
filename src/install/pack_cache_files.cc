/*
 * Derives the cache paths from one folder; building them touches no file.
 */
#include "install/pack_cache_files.h"

#include <system_error>

namespace veltrin {

PackCacheFiles::PackCacheFiles(const std::filesystem::path& cache_dir)
    : archive(cache_dir / "modpack.zip"),
      extraction(cache_dir / "pack_extract"),
      stamp(cache_dir / "pack-stamp.txt"),
      unsynced(cache_dir / "install-unsynced") {}

void PackCacheFiles::forget_archive() const {
  std::error_code ec;
  // Without the stamp, extraction_is_current rejects the extraction even if removing the archive
  // fails.
  std::filesystem::remove(stamp, ec);
  std::filesystem::remove(archive, ec);
}

}  // namespace veltrin
