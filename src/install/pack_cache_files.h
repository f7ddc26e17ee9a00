// The pack's files in the shared cache folder (a pack context's `cache_dir`) and the names they go
// by: the archive ("modpack.zip", ZIP or RAR), its extraction ("pack_extract") and the stamp of the
// last complete extraction ("pack-stamp.txt"). The pack fetch (install/pack_fetch.h) fills them;
// the install driver forgets an archive that held no pack. Beside them, the install driver's mark
// "install-unsynced": there from the start of an install until its files are on disk.
//
// Used on the play thread of an install job, which keeps other jobs off the cache folder.
#pragma once

#include <filesystem>

namespace veltrin {

struct PackCacheFiles {
  explicit PackCacheFiles(const std::filesystem::path& cache_dir);

  std::filesystem::path archive;
  std::filesystem::path extraction;
  std::filesystem::path stamp;
  std::filesystem::path unsynced;

  // The next install downloads the archive again instead of reusing this extraction: the stamp
  // goes, then the archive. Failures are ignored.
  void forget_archive() const;
};

}  // namespace veltrin
