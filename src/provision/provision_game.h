// The game's provisioning for a pack once Java 17 is there (`ensure_java17`,
// provision/java_provision.h): the game's version files, libraries and assets unless they are
// present and complete, then Forge unless its version file is there, installed with the Java
// `pick_java_for_forge` chooses. Each step reports its own progress and failure text.
//
// Runs on the play thread and blocks it; the play job calls it between the install's pack files
// and its record (install/install_driver.h), so a pack never counts as ready without its game.
#pragma once

#include "config/pack_context.h"
#include "core/app_handle.h"
#include "core/result.h"
#include "net/http_client.h"
#include "provision/forge_install.h"
#include "provision/game_files.h"
#include "provision/java_discovery.h"

namespace veltrin {

// What the game's provisioning reports under; the job fills the values in.
struct ProvisionStages {
  GameFileStages game_files;
  ForgeStages forge;
};

// The error is the player's text: "Не найдена Java 17. Выбери её в настройках" when no Java can
// run the Forge installer. `search` is where the machine's runtimes are looked for (tests give
// an empty one).
Status provision_game(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                      const ProvisionStages& stages);
Status provision_game(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                      const ProvisionStages& stages, const JavaSearch& search);

// The two halves of `provision_game`. With `FileCheck::kContent` (a repair) neither skips its
// step on what is present: the game's files are fetched unless their SHA-1s match, and Forge's
// installer runs again when a library it lists differs from its listed SHA-1
// (`forge_files_match`). Forge's installer mostly computes: the files the install
// wrote so far are synced meanwhile (`sync_noted_files_now`), so the flush before
// "pack-meta.json" has little left but the installer's own files.
Status provision_game_files(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                            const GameFileStages& stages, FileCheck check = FileCheck::kPresence);
Status provision_forge(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                       const ForgeStages& stages, const JavaSearch& search,
                       FileCheck check = FileCheck::kPresence);

}  // namespace veltrin
