// The install, update and repair of a pack's instance folder, in parts the play job calls
// around the game's provisioning (play/play_steps.cc):
//
//   PackInstall install(stages);                // from here on, every file written is noted
//   install.apply(app, client, ctx);            // the pack's own files
//   ... Java 17 and the game's files, fetched ahead beside `apply` (play/provisioning_ahead.h)
//   install.add_game_files_from_pack(ctx);      // game files shipped in the pack, over them
//   ... Forge (provision/) ...
//   install.finish(app, ctx);                   // "pack-meta.json", last
//
// `apply`: the pack archive (fetched or reused, checked, extracted), the game and Forge versions
// of its "mmc-pack.json"; then, unless the instance already holds this version (the current
// path), the pack files under the update rules, the icons, the overrides and a check that the
// mods arrived; last, the `bundled_found` milestone when the pack ships game files. On the update
// path the old "pack-meta.json" goes, durably, before the first change to the instance (a
// player's folder in a pack file's way refuses the update before that), so an update cut short
// never counts as the old version's pack (when there was no record, `prepare` makes that durable
// before the install's writes begin). `finish`: the install's files made durable, then, on the
// update path, "pack-meta.json". The caller calls `finish` only after `apply` and every
// provisioning step succeeded, so an interrupted or failed install never looks current.
//
// What the flush covers: every file this install writes, removes or keeps as it stands. Steps
// that find their work done (Java, the game's files, Forge, the extraction) note nothing; that
// holds because an install marks the data folder ("install-unsynced" in the cache folder, made
// durable before any change) until its flush is done. An install that finds the mark of an earlier
// one (killed or failed before its flush) notes everything in the game root, the instance and the
// cache folder as kept, so what that one left reaches the disk before this record. Without the
// mark nothing is walked: a launch that installs nothing costs nothing here. The flush covers the
// pack archive in the cache too. At the end, in this order: the flush, the record (synced, then
// its folder), then the mark's removal (then its folder), so a power loss at any point leaves
// either a ready pack whose files and archive are on disk, or the mark.
//
// Everything copied from the cached extraction (the pack files, and the game files the pack
// ships, which the current path copies too) comes from an extraction that was just made or that
// passed the check against its archive (`ExtractionReuse::kChecked`); a current pack that ships
// no game files copies nothing from it and reuses it as it stands.
//
// Runs on the play thread only (the job flag keeps `clear_files` and other jobs away) and blocks
// it; progress goes out through `app`, under the stages and milestones the job hands in.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/pack_context.h"
#include "core/app_handle.h"
#include "core/progress.h"
#include "core/progress_milestone.h"
#include "core/result.h"
#include "core/write_back.h"
#include "install/pack_fetch.h"
#include "net/http_client.h"

namespace veltrin {

// What the install reports under; the job that runs it fills the values in.
struct InstallStages {
  PackFetchStages fetch;            // the pack archive
  ProgressStage fresh;              // the pack files into a fresh instance
  ProgressStage update;             // the pack files over an installed one
  ProgressMilestone bundled_found;  // game files shipped in the pack, when there are any
  ProgressMilestone ready;          // the end of `finish`
};

class PackInstall {
 public:
  explicit PackInstall(InstallStages stages) : stages_(std::move(stages)) {}

  // The game root, the instance and the cache folder, made when missing, and the mark of
  // unsynced work (`apply` does this too when it was not called): work that starts beside `apply`
  // writes into them.
  Status prepare(const PackContext& ctx);

  // Installs, updates or completes the pack files of `ctx`; the error is the player's text.
  // `ctx` takes the game and Forge versions named by the archive's "mmc-pack.json", and the
  // caller goes on with them; `versions_read`, when given, hears `ctx` as soon as they are in
  // it, before the pack files are applied. A stop requested on `client` (work beside the install
  // failed) ends its transfers and, once the archive is unpacked, `apply` itself before the
  // instance changes.
  Status apply(AppHandle& app, const HttpClient& client, PackContext& ctx,
               const std::function<void(const PackContext&)>& versions_read = {});

  // After `apply`: the game's files that the pack ships (install/game_files_in_pack.h) go into
  // the game root, over what the provisioning may have fetched there already. Shows nothing:
  // `apply` announced them (`bundled_found`) where they come in the bar, after the pack files.
  // True when a file of "libraries", "versions" or "assets" was written
  // (`install_bundled_game_files`).
  Result<bool> add_game_files_from_pack(const PackContext& ctx);

  // After `apply` and the provisioning succeeded: flushes every file noted since this object was
  // made, then, on the update path, writes "pack-meta.json" (a failed flush fails the install,
  // and no record is written), and removes the mark of unsynced work; then the `ready` milestone.
  // The error is the player's text.
  Status finish(AppHandle& app, const PackContext& ctx);

 private:
  InstallStages stages_;
  // Every file this install writes or keeps is noted here from the start, for the flush.
  WriteBackSet written_;
  // Set once `apply` succeeded: whether the instance already held this version. Without it,
  // `finish` writes no record.
  std::optional<bool> current_;
  // The mark of unsynced work, once `prepare` has made it (or found an earlier one).
  std::optional<std::filesystem::path> unsynced_mark_;
  // `prepare` found no "pack-meta.json" and made its absence durable.
  bool no_record_synced_ = false;
  // The extracted pack's folders of game files, set by `apply`.
  std::vector<std::filesystem::path> bundled_game_folders_;
};

// "В архиве нет папки mods. Нашёл: {}" with what the extraction root holds.
std::string no_mods_folder_message(const std::filesystem::path& extraction_root);

}  // namespace veltrin
