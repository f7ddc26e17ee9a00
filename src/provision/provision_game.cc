#include "provision/provision_game.h"

#include <optional>

#include "provision/forge_install.h"
#include "provision/game_files.h"

namespace veltrin {

Status provision_game(AppHandle& app, const HttpClient& client, const PackContext& ctx) {
  return provision_game(app, client, ctx, default_java_search());
}

Status provision_game(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                      const JavaSearch& search) {
  if (!version_files_present(ctx) || !minecraft_version_complete(ctx)) {
    if (Status s = install_minecraft_version(app, client, ctx); !s) return s;
  }
  if (!forge_version_present(ctx)) {
    const std::optional<std::filesystem::path> java =
        pick_java_for_forge(ctx.java_path, ctx.game_root, search);
    if (!java) return make_error("Не найдена Java 17. Выбери её в настройках");
    if (Status s = install_forge(app, client, ctx, *java); !s) return s;
  }
  return ok_status();
}

}  // namespace veltrin
