#include "play/provisioning_ahead.h"

#include <utility>

#include "net/install_client.h"
#include "provision/java_provision.h"

namespace veltrin {

ProvisioningAhead::ProvisioningAhead(AppHandle& app, const PackContext& ctx,
                                     const ProgressStage& java_stage,
                                     const GameFileStages& game_stages)
    : java_(app), game_(app) {
  // Each thread works on its own copy: the install's context changes under it (mmc-pack.json).
  start(java_, [&java_stage, ctx, stop = java_.stop.get_token()](AppHandle& held) {
    return ensure_java17(held, ctx, java_stage, stop);
  });
  if (game_files_ready(ctx)) return;
  game_version_ = ctx.minecraft_version;
  // The client is built on the work's own thread: loading its trusted certificates would hold
  // up the pack's download.
  start(game_, [&game_stages, ctx, stop = game_.stop.get_token()](AppHandle& held) -> Status {
    Result<HttpClient::Ptr> client = build_http_client(stop);
    if (!client) return client.error();
    return install_minecraft_version(held, **client, ctx, game_stages);
  });
}

ProvisioningAhead::~ProvisioningAhead() {
  // The install ended early (a failure): what still runs is called off first, so that neither
  // waits for the other's stop.
  for (Work* work : {&java_, &game_}) work->stop.request_stop();
  for (Work* work : {&java_, &game_}) finish(*work, false);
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
  if (show) {
    work.progress.release();
  } else {
    work.stop.request_stop();  // work the install no longer needs: called off, never shown
  }
  work.thread.join();
  work.started = false;
  if (!show) return std::nullopt;  // its outcome is dropped
  if (work.fault) std::rethrow_exception(std::exchange(work.fault, nullptr));
  return std::move(work.result);
}

void ProvisioningAhead::archive_names(const PackContext& ctx) {
  if (game_.started && ctx.minecraft_version != game_version_) game_.stop.request_stop();
}

std::optional<Status> ProvisioningAhead::finish_java() { return finish(java_, true); }

std::optional<Status> ProvisioningAhead::finish_game_files(const PackContext& ctx) {
  return finish(game_, ctx.minecraft_version == game_version_);
}

}  // namespace veltrin
