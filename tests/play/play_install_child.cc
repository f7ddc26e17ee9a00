// play-install-child BUILTIN_JSON DATA_DIR PACK_URL [repair-killed-after-record]: runs the play
// job's install step once (the pack, Java 17 and the game's files fetched ahead beside it, Forge,
// the record) for the pack "tfg" at PACK_URL, below DATA_DIR, with the built-in settings of
// BUILTIN_JSON (the offline world's). Exits 0, or 1 with the error text. Kill tests start it and
// kill it at a moment. With "repair-killed-after-record" it runs the play job's repair instead,
// which kills this process with SIGKILL at the moment its install would begin: the pack's record
// and mods were removed, nothing was checked yet.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "core/builtin.h"
#include "core/file_io.h"
#include "core/json.h"
#include "play/play_job.h"
#include "support/recording_app.h"

int main(int argc, char** argv) {
  using namespace veltrin;  // NOLINT(google-build-using-namespace)
  const bool repair = argc == 5 && std::string(argv[4]) == "repair-killed-after-record";
  if (argc != 4 && !repair) {
    std::fprintf(stderr,
                 "usage: play-install-child BUILTIN_JSON DATA_DIR PACK_URL "
                 "[repair-killed-after-record]\n");
    return 2;
  }
  if (Status set = override_builtin_for_tests(read_json_or_empty(argv[1], kConfigFileMaxBytes));
      !set) {
    std::fprintf(stderr, "%s\n", set.error().message.c_str());
    return 2;
  }
  const std::filesystem::path data = argv[2];
  PackContext ctx;
  ctx.id = "tfg";
  ctx.name = "TFG";
  ctx.brand_name = "Veltrin";
  ctx.version = "1.0";
  ctx.build = 1;
  ctx.url = argv[3];
  ctx.update_paths = {"mods", "config"};
  ctx.minecraft_version = "1.20.1";
  ctx.forge_version = "47.4.13";
  ctx.game_root = data / "minecraft";
  ctx.instance_dir = data / "instances" / "tfg";
  ctx.cache_dir = data / "cache";

  if (repair) {
    PlayJobSteps steps = default_play_job_steps();
    steps.install = [](AppHandle&, PackContext&, JobMode) -> Status {
      std::raise(SIGKILL);
      return ok_status();
    };
    play_thread(std::make_shared<testing::QuietApp>(), JobMode::kReinstall, ctx, steps);
    return 1;  // not reached
  }
  testing::QuietApp app;
  if (Status s = default_play_job_steps().install(app, ctx, JobMode::kPlay); !s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  return 0;
}
