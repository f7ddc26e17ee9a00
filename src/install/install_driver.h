// The install, update and repair driver of the play job: `install_or_update_pack` brings a pack's
// instance folder and the shared game root to what the configured pack version needs.
//
// Order: the pack archive (fetched or reused, checked, extracted), the game and Forge versions
// of its "mmc-pack.json"; then, unless the instance already holds this version (the current
// path), the pack files under the update rules, the icons, the overrides and a check that the
// mods arrived; then game files shipped in the pack, Java 17, the game's version files and
// Forge; and last, on the update path only, "pack-meta.json". That record is written after every
// other step succeeded, so an interrupted or failed install never looks current.
//
// Java, the game files and Forge are provisioning of the game area, which sits above this one:
// the caller hands them in as `ProvisioningSteps`. Runs on the play thread only (the job flag
// keeps `clear_files` and other jobs away) and blocks it; progress goes out through `app`.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "config/pack_context.h"
#include "core/app_handle.h"
#include "core/result.h"
#include "net/http_client.h"

namespace veltrin {

// The provisioning steps of an install, each reporting its own progress and failure text.
struct ProvisioningSteps {
  // Makes sure a usable Java 17 exists for the pack (downloads the runtime when none does).
  std::function<Status(AppHandle&, const PackContext&)> ensure_java17;
  // The game's version files are present and its assets complete.
  std::function<bool(const PackContext&)> minecraft_version_ready;
  std::function<Status(AppHandle&, const HttpClient&, const PackContext&)>
      install_minecraft_version;
  std::function<bool(const PackContext&)> forge_version_present;
  // The Java that runs the Forge installer; none when there is no usable one.
  std::function<std::optional<std::filesystem::path>(const PackContext&)> pick_java_for_forge;
  std::function<Status(AppHandle&, const HttpClient&, const PackContext&,
                       const std::filesystem::path& java)>
      install_forge;
};

// Installs, updates or completes the pack of `ctx`; the error is the player's text. `ctx` takes
// the game and Forge versions named by the archive's "mmc-pack.json", and the caller goes on
// with them.
Status install_or_update_pack(AppHandle& app, PackContext& ctx, const ProvisioningSteps& steps);

// "В архиве нет папки mods. Нашёл: {}" with what the extraction root holds.
std::string no_mods_folder_message(const std::filesystem::path& extraction_root);

}  // namespace veltrin
