#include "play/provisioning_ahead.h"

#include <utility>

#include "provision/java_provision.h"

namespace veltrin {

ProvisioningAhead::ProvisioningAhead(AppHandle& app, const HttpClient& client,
                                     const PackContext& ctx, const ProgressStage& java_stage,
                                     const GameFileStages& game_stages)
    : java_(app), game_(app) {
  // Each thread works on its own copy: the install's context changes under it (mmc-pack.json).
  start(java_,
        [&java_stage, ctx](AppHandle& held) { return ensure_java17(held, ctx, java_stage); });
  if (!game_files_ready(ctx)) {
    game_version_ = ctx.minecraft_version;
    start(game_, [&client, &game_stages, ctx](AppHandle& held) {
      return install_minecraft_version(held, client, ctx, game_stages);
    });
  }
}

ProvisioningAhead::~ProvisioningAhead() {
  // The install ended early (a failure): work still running is shown while it is waited for,
  // rather than a bar that stands still.
  for (Work* work : {&java_, &game_}) {
    if (!work->started) continue;
    work->progress.release();
    work->thread.join();
  }
}

void ProvisioningAhead::start(Work& work, std::function<Status(AppHandle&)> body) {
  work.started = work.thread
                     .start([&work, body = std::move(body)] {
                       try {
                         work.result = body(work.progress);
                       } catch (...) {
                         work.fault = std::current_exception();
                       }
                     })
                     .ok();
}

std::optional<Status> ProvisioningAhead::finish(Work& work, bool show) {
  if (!work.started) return std::nullopt;
  if (show) work.progress.release();
  work.thread.join();
  work.started = false;
  if (!show) return std::nullopt;  // work the install no longer needs: its outcome is dropped
  if (work.fault) std::rethrow_exception(std::exchange(work.fault, nullptr));
  return std::move(work.result);
}

std::optional<Status> ProvisioningAhead::finish_java() { return finish(java_, true); }

std::optional<Status> ProvisioningAhead::finish_game_files(const PackContext& ctx) {
  return finish(game_, ctx.minecraft_version == game_version_);
}

}  // namespace veltrin
