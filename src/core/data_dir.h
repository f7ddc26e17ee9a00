// The per-user data folder. Any thread; no lock.
#pragma once

#include <filesystem>

// Only for the download engine, which still finds the file-error wording here.
#include "core/io_error.h"  // IWYU pragma: keep

namespace veltrin {

// <HOME>/Library/Application Support/Veltrin; the relative folder "Veltrin" when HOME is unset,
// empty or not valid UTF-8. Worked out afresh at every call; creates nothing.
std::filesystem::path data_dir();

}  // namespace veltrin
