// The authentication agent (authlib-injector 1.2.5): a Java agent jar on the game's command line
// that sends the game's sign-in to the community's own service. `ensure_authlib_injector` keeps
// one verified copy, "authlib-injector.jar", in the cache folder shared by all packs: a copy
// whose SHA-256 is not the built-in digest is deleted and fetched again from the built-in
// address, and a download that does not match never stays.
//
// Runs on the play thread and blocks it; only one install-and-play job runs at a time. Sends no
// progress of its own.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace veltrin {

// The jar's path once its SHA-256 is the built-in digest (no request when it already was), or
// the player's text.
Result<std::filesystem::path> ensure_authlib_injector(const std::filesystem::path& cache_dir);

}  // namespace veltrin
