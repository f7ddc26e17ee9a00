// Forge, installed into the shared game root by Forge's own installer: the installer jar for the
// pack's game and Forge versions is fetched from the Forge maven into the cache folder, checked
// (the built-in SHA-256 for the one version it is known for, else the maven's ".sha1"
// companion; its size is never stated, so a body past 64 MiB is refused as no installer),
// "launcher_profiles.json" is seeded when missing, and the installer runs in client mode with the
// chosen Java. Its run succeeds when it exits with status 0 and Forge then counts as installed
// (`forge_version_present`): the version file "versions/<M>-forge-<F>/<M>-forge-<F>.json" and
// every library it lists, whole as far as can be told without a digest. An installer cut short
// (killed, a power loss, a library it could not fetch) leaves no installed Forge, so the next
// install runs it again.
//
// The game and Forge versions must each be one plain name segment; any other pair is refused
// before a request is sent or a path is built. Runs on the install job's thread and blocks it
// while the installer runs (no time limit); the readers may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/pack_context.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "core/progress.h"
#include "core/progress_milestone.h"
#include "core/result.h"
#include "net/http_client.h"
#include "provision/version_document.h"

namespace veltrin {

// Forge counts as installed: its version file reads as a JSON object whose "id" is
// `forge_version_id`, and every library it lists that applies on this platform is a regular file
// below "libraries" (links followed; the path as the launch works it out), of the size its
// "downloads" → "artifact" → "size" lists, when it lists one (`listed_file_size`). False for
// versions that are not plain names. Stats the version file and each library; the file's list is
// read again only when the file changed (its device, inode, size or modification time), kept in a
// process-wide table under a lock. Never writes.
bool forge_version_present(const PackContext& ctx);

// Forge counts as installed and every library its version file lists with a SHA-1 ("downloads"
// → "artifact" → "sha1") has that digest, checked as a batch checks files in place (one hashing
// thread per core). The version file is read afresh, never taken from the table above. False
// when `stop` is requested before the check ends.
bool forge_files_match(const PackContext& ctx, const std::stop_token& stop = {});

// What "launcher_profiles.json" is seeded with: one custom profile "veltrin" for the game
// version, named after the brand.
json seeded_launcher_profiles(const PackContext& ctx);

// What Forge's install reports; the job fills the values in.
struct ForgeStages {
  ProgressStage download;       // the installer ("Загрузка Forge")
  ProgressMilestone installer;  // before it runs ("Установка Forge…")
};

// Downloads and checks the installer under `stages.download`, seeds the profiles file, then
// shows `stages.installer` and runs `java -jar <installer> --installClient <game root>` in the
// game root. Success at once when Forge counts as installed already, judged as `check` says
// (`forge_version_present`, or `forge_files_match` for a repair, which runs the installer again
// over a library that differs). The error is the player's
// text: the installer's failure sentences also when it exited with 0 but left no installed Forge,
// or left one but exited otherwise; the version file a failed run left is removed.
Status install_forge(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                     const std::filesystem::path& java, const ForgeStages& stages,
                     FileCheck check = FileCheck::kPresence);

}  // namespace veltrin
