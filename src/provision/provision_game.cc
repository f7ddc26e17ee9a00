/*
 * Runs the two halves of the game's provisioning in order, game files and then Forge, and returns
 * the first failure as it is. Each half decides for itself whether there is work to do, so a
 * repeated call skips what its check accepts.
 */
#include "provision/provision_game.h"

#include <optional>

#include "core/write_back.h"

namespace veltrin {

Status provision_game(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                      const ProvisionStages& stages) {
  return provision_game(app, client, ctx, stages, default_java_search());
}

Status provision_game(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                      const ProvisionStages& stages, const JavaSearch& search) {
  if (Status s = provision_game_files(app, client, ctx, stages.game_files); !s) return s;
  return provision_forge(app, client, ctx, stages.forge, search);
}

Status provision_game_files(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                            const GameFileStages& stages, FileCheck check) {
  if (check == FileCheck::kPresence && game_files_ready(ctx)) return ok_status();
  return install_minecraft_version(app, client, ctx, stages);
}

Status provision_forge(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                       const ForgeStages& stages, const JavaSearch& search, FileCheck check) {
  // This function takes no stop token of its own; the content check uses the one the client was
  // built with.
  if (check == FileCheck::kContent ? forge_files_match(ctx, client.options().stop)
                                   : forge_version_present(ctx)) {
    return ok_status();
  }
  const std::optional<std::filesystem::path> java =
      pick_java_for_forge(ctx.java_path, ctx.game_root, search);
  if (!java) return make_error("Не найдена Java 17. Выбери её в настройках");
  // Placed after the early returns, so a Forge already there or a missing Java costs no sync.
  sync_noted_files_now();
  return install_forge(app, client, ctx, *java, stages, check);
}

}  // namespace veltrin
