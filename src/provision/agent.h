// The authentication agent (authlib-injector 1.2.5): a Java agent jar on the game's command line
// that sends the game's sign-in to the community's own service. `ensure_authlib_injector` keeps
// one verified copy, "authlib-injector.jar", in the cache folder shared by all packs: a copy
// whose SHA-256 is not the built-in digest is deleted and fetched again from the built-in
// address (a body past 16 MiB is refused as no agent), and a download that does not match never
// stays. The play job calls it once per play
// (one hash of the jar) and hands the path to the launch.
//
// Runs on the play thread and blocks it; only one install-and-play job runs at a time. Sends no
// progress of its own: `before_fetch` lets the caller show its text when a request is needed.
#pragma once

#include <filesystem>
#include <functional>

#include "core/result.h"

namespace veltrin {

// The jar's path once its SHA-256 is the built-in digest (no request when it already was), or
// the player's text. `before_fetch` (when given) runs once, before the jar is fetched.
Result<std::filesystem::path> ensure_authlib_injector(
    const std::filesystem::path& cache_dir, const std::function<void()>& before_fetch = {});

}  // namespace veltrin
