// Placeholder until the authentication agent lands: the declaration it will have in
// "game/agent.h". Deleted when that header exists.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace veltrin {

Result<std::filesystem::path> ensure_authlib_injector(const std::filesystem::path& cache_dir);

}  // namespace veltrin
