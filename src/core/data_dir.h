// The per-user data folder. Any thread; no lock.
#pragma once

#include <filesystem>

namespace veltrin {

// <HOME>/Library/Application Support/Veltrin; the relative folder "Veltrin" when HOME is unset,
// empty or not valid UTF-8. Worked out afresh at every call; creates nothing.
std::filesystem::path data_dir();

}  // namespace veltrin
