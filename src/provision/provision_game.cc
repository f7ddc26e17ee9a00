#include "provision/provision_game.h"

#include <optional>

namespace veltrin {

Status provision_game(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                      const ProvisionStages& stages) {
  return provision_game(app, client, ctx, stages, default_java_search());
}

Status provision_game(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                      const ProvisionStages& stages, const JavaSearch& search) {
  if (!version_files_present(ctx) || !minecraft_version_complete(ctx)) {
    if (Status s = install_minecraft_version(app, client, ctx, stages.game_files); !s) return s;
  }
  if (!forge_version_present(ctx)) {
    const std::optional<std::filesystem::path> java =
        pick_java_for_forge(ctx.java_path, ctx.game_root, search);
    if (!java) return make_error("Не найдена Java 17. Выбери её в настройках");
    if (Status s = install_forge(app, client, ctx, *java, stages.forge); !s) return s;
  }
  return ok_status();
}

}  // namespace veltrin
