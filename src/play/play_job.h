// The install-and-play job: `start_pack_job` refuses a request or starts `play_thread` as a
// background job and answers at once; the job installs, updates or repairs the selected pack
// when it must, makes sure Java 17 and the authentication agent are there, starts the game,
// watches its first four seconds, waits for it to end and reports the end.
//
// At most one job (or one file clearing) runs at a time: `job_busy` is taken by exchange in
// `start_pack_job` and released at the very end of the job, after its last event, or at once
// when no thread could be started for it. `game_running` is true from the moment the game has
// survived its start watch until it ends. Every exit of a game the job started is reported,
// also one that falls on the last check of the start watch.
//
// The job's steps (install, Java, agent, launch) come in as `PlayJobSteps`, so tests can run the
// job with stand-ins; `default_play_job_steps` are the real ones. Everything reaches the page as
// "launcher-progress" and "launcher-state" events; every failure the job ends with is written to
// "launcher.log" here, once, with the detail its step carried (the page gets the sentence alone).
// `start_pack_job` may be called from any thread; `play_thread` runs on the job's own thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "config/pack_context.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace veltrin {

// A repair is owed from its start until its install has said the pack is ready: its mark
// ("repair-unfinished" in the instance folder) is made durable before the record goes and is
// removed after the install; a play that finds it (a repair killed or failed) is a repair.
enum class JobMode {
  kPlay,       // install or update when the pack is not ready, then launch
  kReinstall,  // drop the installed pack state, install again, then launch
};

// A started game as the job watches it.
class GameProcess {
 public:
  virtual ~GameProcess() = default;
  // Without blocking: the raw wait status once the game has ended, none while it runs, or the
  // system's error text when the check itself failed.
  virtual Result<std::optional<int>> check() = 0;
  // Blocks until the game ends: its raw wait status, or the system's error text.
  virtual Result<int> wait() = 0;
};

struct PlayJobSteps {
  // The pack's install around the game's provisioning (Java 17, the game's files, Forge); may
  // change the context's versions. For `JobMode::kReinstall` it judges the game's files and
  // Forge's by their content (`FileCheck::kContent`).
  std::function<Status(AppHandle&, PackContext&, JobMode)> install;
  std::function<Status(AppHandle&, const PackContext&)> ensure_java17;
  // A verified authentication agent in the cache folder, its path; `before_fetch` runs before a
  // request for it (the job shows its milestone then).
  std::function<Result<std::filesystem::path>(const std::filesystem::path& cache_dir,
                                              const std::function<void()>& before_fetch)>
      ensure_agent;
  // Starts the game of the pack with the agent `ensure_agent` gave (empty without a token).
  std::function<Result<std::unique_ptr<GameProcess>>(const PackContext&,
                                                     const std::filesystem::path& agent_jar)>
      launch;
};

PlayJobSteps default_play_job_steps();

// {"ok": true} once the job has started, or the refusal: a placeholder pack, no login, a job
// already running. Nothing is started and `job_busy` is left as it was on a refusal. The
// configuration and the settings are loaded once here; the job runs on the context built from
// them.
Result<json> start_pack_job(const AppHandlePtr& app, JobMode mode,
                            PlayJobSteps steps = default_play_job_steps());
// The same for a given pack record in place of the selected pack (the embedded catalogue never
// lets a placeholder card be selected, but a test can hand one in).
Result<json> start_pack_job_for(const AppHandlePtr& app, JobMode mode, const json& pack,
                                PlayJobSteps steps);

// The job itself for the context of `start_pack_job`; releases `job_busy` when it ends, whatever
// happened.
void play_thread(const AppHandlePtr& app, JobMode mode, const PackContext& ctx,
                 const PlayJobSteps& steps);
// The same for the selected pack's context, built here from one load of the configuration and
// the settings.
void play_thread(const AppHandlePtr& app, JobMode mode, const PlayJobSteps& steps);

// The `play` and `reinstall` command bodies: the packs feed is refreshed first (at most 5 s)
// unless a job is running, then the job is started.
Result<json> run_pack_job_command(const AppHandlePtr& app, JobMode mode);

}  // namespace veltrin
