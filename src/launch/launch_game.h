// `launch_game`: starts the game of one pack. In one call and in this order it finds the Java
// (17 or newer), plans the launch (version guard, merged profile, architecture, natives jars,
// class path), recreates the natives folder and unpacks the native libraries, checks the main
// class, puts the authentication agent on the command line (only with an access token; the play
// job made sure of the jar, `ensure_authlib_injector`, and hands its path in), sets "fullscreen" in
// "options.txt", truncates "logs/launcher-launch.log" and starts Java in the instance folder with
// both output streams on that log, kept within its bound by a background job of the launcher
// (launch/launch_log.h), in a session of its own so that it outlives the launcher (its output
// past the launcher's end is not kept; the game's own "latest.log" is). No
// descriptor of the launcher but the standard input reaches the game. "launcher.log" gets the
// command line with the access token masked; nothing written anywhere holds the token.
//
// Runs on the play thread (it blocks for the Java check and the unpacking); one launch at a time.
#pragma once

#include <filesystem>

#include "config/pack_context.h"
#include "core/result.h"
#include "launch/launch_log.h"
#include "platform/platform_values.h"
#include "platform/process.h"

namespace veltrin {

// What a launch relies on beyond the pack context; the defaults are the production ones.
struct LaunchServices {
  // The verified agent jar; required with an access token, unused without one.
  std::filesystem::path agent_jar;
  const PlatformValues* platform = &host_platform();
  // What the launch log keeps of the game's output (launch/launch_log.h).
  uint64_t launch_log_max_bytes = kLaunchLogMaxBytes;
};

// The started game, owned by the caller (watch it, wait for it), or the player's error text:
// the Java, version, natives folder and "Нет mainClass" texts of the planning steps, or "Не удалось
// запустить игру: <cause>" (the Java and the system text as detail). Signed in without an agent
// jar, nothing is touched and the launch is refused.
Result<ChildProcess> launch_game(const PackContext& ctx, const LaunchServices& services);

// <instance>/logs/launcher-launch.log
std::filesystem::path launch_log_path(const std::filesystem::path& instance_dir);

}  // namespace veltrin
