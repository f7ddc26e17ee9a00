// The real steps of the install-and-play job: the pack's install around the game's provisioning,
// Java 17, the authentication agent and the launch.
#include <optional>
#include <stop_token>
#include <utility>

#include "core/progress.h"
#include "core/write_back.h"
#include "install/install_driver.h"
#include "launch/launch_game.h"
#include "net/install_client.h"
#include "platform/process.h"
#include "play/play_job.h"
#include "play/progress_stages.h"
#include "play/provisioning_ahead.h"
#include "provision/agent.h"
#include "provision/game_files.h"
#include "provision/java_provision.h"
#include "provision/provision_game.h"

namespace veltrin {
namespace {

class ChildGame final : public GameProcess {
 public:
  explicit ChildGame(ChildProcess child) : child_(std::move(child)) {}
  Result<std::optional<int>> check() override { return child_.check(); }
  Result<int> wait() override { return child_.wait(); }

 private:
  ChildProcess child_;
};

// The pack's game files went over files of the game's that were fetched and checked ahead. As
// when the pack's were copied first and the game's files provisioned after them, every file of
// the game's own that now differs from its official digest is fetched again, and what matches is
// kept without a download. Nothing of it is shown: the bar has passed the game files' stages
// already, and showing them again would take it back.
Status check_game_files_again(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                              const GameFileStages& stages) {
  HeldProgress unshown(app);  // never released
  return install_minecraft_version(unshown, client, ctx, stages);
}

// Java 17 and the game's files, fetched ahead beside the pack's install: each fetched again in
// turn when it was not (or, for the game's files, for another version than the pack names now).
Status provision_after_pack(AppHandle& app, const HttpClient& client, PackContext& ctx,
                            const ProvisionStages& provisioning, PackInstall& install,
                            ProvisioningAhead& ahead) {
  // What was fetched ahead is complete before the game files the pack ships go over it. Their
  // milestone went out with the pack's files, before Java's and the game files' turns, so the
  // bar keeps its order while these turns show their progress live.
  std::optional<Status> game;
  bool pack_game_files_added = false;
  bool replaced_game_files = false;
  const auto add_pack_game_files = [&]() -> Status {
    const Result<bool> replaced = install.add_game_files_from_pack(ctx);
    if (!replaced) return replaced.error();
    pack_game_files_added = true;
    replaced_game_files = *replaced;
    return ok_status();
  };
  if (ahead.await_java(ctx)) {
    // The game files failed while Java still runs: unless the pack's own game files make them
    // whole, that failure ends the install now, and Java is called off unseen.
    game = ahead.take_failed_game_files();
    if (Status s = add_pack_game_files(); !s) return s;
    if (!game_files_ready(ctx)) return ahead.first_failure(game->error());
  }
  // A Java that failed ends the install with its text: the game files are called off then, not
  // waited for.
  const std::optional<Status> java = ahead.finish_java();
  if (java && !*java) ahead.call_off_game_files();
  if (!pack_game_files_added) {
    game = ahead.finish_game_files(ctx);
    if (Status s = add_pack_game_files(); !s) return s;
  }
  if (java && !*java) return ahead.first_failure(java->error());
  if (!java) {
    if (Status s = ensure_java17(app, ctx, java_stages()); !s) return s;
  }
  if (game && game->ok()) {
    // Fetched ahead for this version and checked; the official files win over the pack's.
    if (replaced_game_files) {
      if (Status s = check_game_files_again(app, client, ctx, provisioning.game_files); !s) {
        return s;
      }
    }
  } else {
    // Not fetched ahead for this version: provisioned now, after the pack's files. A failure
    // ahead stands unless every file is there after all.
    if (game && !game_files_ready(ctx)) return *game;
    if (Status s = provision_game_files(app, client, ctx, provisioning.game_files); !s) return s;
  }
  return provision_forge(app, client, ctx, provisioning.forge, default_java_search());
}

// The install part of the job: the pack's own files with Java 17 and the game's files fetched
// ahead beside them, then Forge, then the record that makes the pack ready, only after every
// step before it succeeded. Whichever of the pack, Java and the game's files fails first calls
// off the others (play/provisioning_ahead.h), so the player reads its sentence at once.
Status install_pack_and_game(AppHandle& app, PackContext& ctx) {
  // Notes every file written from here on, for the flush before the record.
  PackInstall install(install_stages());
  if (Status s = install.prepare(ctx); !s) return s;
  const ProvisionStages provisioning = provision_stages();
  // Java failing first calls off the pack's own work through its client's stop.
  const std::stop_source install_stop;
  ProvisioningAhead ahead(app, ctx, java_stages(), provisioning.game_files, install_stop);
  auto client = build_http_client(install_stop.get_token());
  if (!client) return client.error();
  const auto versions_read = [&ahead](const PackContext& named) { ahead.archive_names(named); };
  if (Status s = install.apply(app, **client, ctx, versions_read); !s) {
    return ahead.first_failure(s.error());
  }
  if (std::optional<Error> failed = ahead.failed_first()) return *failed;
  // The pack's files are synced while what was fetched ahead may still be downloading.
  sync_noted_files_now();
  if (Status s = provision_after_pack(app, **client, ctx, provisioning, install, ahead); !s)
    return s;
  return install.finish(app, ctx);
}

}  // namespace

PlayJobSteps default_play_job_steps() {
  PlayJobSteps s;
  s.install = install_pack_and_game;
  s.ensure_java17 = [](AppHandle& app, const PackContext& ctx) {
    return ensure_java17(app, ctx, java_stages());
  };
  s.ensure_agent = ensure_authlib_injector;
  s.launch = [](const PackContext& ctx,
                const std::filesystem::path& agent_jar) -> Result<std::unique_ptr<GameProcess>> {
    auto child = launch_game(ctx, {.agent_jar = agent_jar});
    if (!child) return child.error();
    return std::unique_ptr<GameProcess>(std::make_unique<ChildGame>(std::move(*child)));
  };
  return s;
}

}  // namespace veltrin
