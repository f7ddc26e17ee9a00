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
#include "provision/version_document.h"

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

// What became of the work fetched ahead once its turns came, with the pack's own game files
// copied over the game's.
struct AheadOutcome {
  std::optional<Status> java;  // none: Java was not fetched ahead (it is provisioned now)
  std::optional<Status> game;  // none: the game files were not fetched ahead for this version
  bool pack_replaced = false;  // the pack's game files replaced some of the game's
  bool game_mended = false;    // the game files failed, and the pack's made them whole
};

// Java's and the game files' turns, in the bar's order, then the game files the pack ships over
// what was fetched ahead (complete before they go over it). Their milestone went out with the
// pack's files, before these turns, so the bar keeps its order while the turns show their
// progress live. The game files failing while Java still runs end the install at once, calling
// Java off unseen, unless the pack's own game files make them whole; a Java that failed calls
// the game files off, not waited for.
Result<AheadOutcome> take_turns_ahead(ProvisioningAhead& ahead, PackInstall& install,
                                      const PackContext& ctx, FileCheck check,
                                      const std::stop_token& stop) {
  AheadOutcome out;
  const bool game_failed_first = ahead.await_java(ctx);
  if (game_failed_first) {
    out.game = ahead.take_failed_game_files();
  } else {
    out.java = ahead.finish_java();
    if (out.java && !*out.java) ahead.call_off_game_files();
    out.game = ahead.finish_game_files(ctx);
  }
  const Result<bool> replaced = install.add_game_files_from_pack(ctx);
  if (!replaced) return replaced.error();
  out.pack_replaced = *replaced;
  if (game_failed_first) {
    if (!game_files_whole(ctx, check, stop)) return ahead.first_failure(out.game->error());
    out.game_mended = true;
    out.java = ahead.finish_java();
  }
  return out;
}

// The game's files after their turn: fetched ahead for this version and checked, the official
// files win over the pack's; not fetched ahead, provisioned now (after the pack's files), as
// `check` judges them. A failure ahead stands unless every file it owed is whole after all, as
// `check` judges it (`game_files_whole`: present and of their sizes, or for a repair of their
// digests), whoever put them there.
Status settle_game_files(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                         const GameFileStages& stages, const AheadOutcome& ahead, FileCheck check) {
  if (ahead.game && ahead.game->ok()) {
    return ahead.pack_replaced ? check_game_files_again(app, client, ctx, stages) : ok_status();
  }
  if (ahead.game) {
    const bool whole = ahead.game_mended || game_files_whole(ctx, check, client.options().stop);
    return whole ? ok_status() : *ahead.game;
  }
  return provision_game_files(app, client, ctx, stages, check);
}

// Java 17, the game's files and Forge after the pack's own files, each from where the work
// fetched ahead left it.
Status provision_after_pack(AppHandle& app, const HttpClient& client, PackContext& ctx,
                            const ProvisionStages& provisioning, PackInstall& install,
                            ProvisioningAhead& ahead, FileCheck check) {
  const Result<AheadOutcome> turns =
      take_turns_ahead(ahead, install, ctx, check, client.options().stop);
  if (!turns) return turns.error();
  if (turns->java && !*turns->java) return ahead.first_failure(turns->java->error());
  if (!turns->java) {
    if (Status s = ensure_java17(app, ctx, java_stages(), {}, check); !s) return s;
  }
  if (Status s = settle_game_files(app, client, ctx, provisioning.game_files, *turns, check); !s)
    return s;
  return provision_forge(app, client, ctx, provisioning.forge, default_java_search(), check);
}

// The install part of the job: the pack's own files with Java 17 and the game's files fetched
// ahead beside them, then Forge, then the record that makes the pack ready, only after every
// step before it succeeded. Whichever of the pack, Java and the game's files fails first calls
// off the others (play/provisioning_ahead.h), so the player reads its sentence at once. A repair
// judges the game's files and Forge's by their content, so what differs is fetched or installed
// again before the pack counts as ready.
Status install_pack_and_game(AppHandle& app, PackContext& ctx, JobMode mode) {
  const FileCheck check = mode == JobMode::kReinstall ? FileCheck::kContent : FileCheck::kPresence;
  // Notes every file written from here on, for the flush before the record.
  PackInstall install(install_stages());
  if (Status s = install.prepare(ctx); !s) return s;
  const ProvisionStages provisioning = provision_stages();
  // Java failing first calls off the pack's own work through its client's stop.
  const std::stop_source install_stop;
  ProvisioningAhead ahead(app, ctx, java_stages(), provisioning.game_files, install_stop, check);
  auto client = build_http_client(install_stop.get_token());
  if (!client) return client.error();
  const auto versions_read = [&ahead](const PackContext& named) { ahead.archive_names(named); };
  if (Status s = install.apply(app, **client, ctx, versions_read); !s) {
    return ahead.first_failure(s.error());
  }
  if (std::optional<Error> failed = ahead.failed_first()) return *failed;
  // The pack's files are synced while what was fetched ahead may still be downloading.
  sync_noted_files_now();
  if (Status s = provision_after_pack(app, **client, ctx, provisioning, install, ahead, check);
      !s) {
    return s;
  }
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
