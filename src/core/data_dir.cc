/*
 * Builds the path from HOME alone; the relative fallback depends on the process's working
 * directory.
 */
#include "core/data_dir.h"

#include <cstdlib>

#include "core/text.h"

namespace veltrin {

std::filesystem::path data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return "Veltrin";
  return std::filesystem::path(home) / "Library" / "Application Support" / "Veltrin";
}

}  // namespace veltrin
