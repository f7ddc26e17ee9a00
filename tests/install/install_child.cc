// install-child INSTANCE_DIR CACHE_DIR GAME_ROOT URL VERSION BUILD RULES_JSON: runs one
// `PackInstall` for that pack, with no provisioning between its halves (the game, Java and Forge
// count as present), and exits 0, or 1 with the error text. The cache must hold
// the pack's extraction and its stamp, so no request is made. Kill tests start it and kill it.
#include <cstdio>
#include <string>

#include "core/json.h"
#include "install/install_driver.h"
#include "net/install_client.h"
#include "play/progress_stages.h"
#include "support/recording_app.h"

int main(int argc, char** argv) {
  using namespace veltrin;  // NOLINT(google-build-using-namespace)
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: install-child INSTANCE_DIR CACHE_DIR GAME_ROOT URL VERSION BUILD "
                 "RULES_JSON\n");
    return 2;
  }
  PackContext ctx;
  ctx.id = "kill";
  ctx.name = "Kill";
  ctx.instance_dir = argv[1];
  ctx.cache_dir = argv[2];
  ctx.game_root = argv[3];
  ctx.url = argv[4];
  ctx.version = argv[5];
  ctx.build = std::stoll(argv[6]);
  ctx.minecraft_version = "1.20.1";
  ctx.forge_version = "47.4.13";
  ctx.update_rules = parse_update_rules(json::parse(argv[7]));

  veltrin::testing::QuietApp app;
  PackInstall install(install_stages());
  auto client = build_http_client();
  Status st = client ? install.apply(app, **client, ctx) : Status(client.error());
  if (st) {
    if (Result<bool> added = install.add_game_files_from_pack(ctx); !added) st = added.error();
  }
  if (st) st = install.finish(app, ctx);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}
