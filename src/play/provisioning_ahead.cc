#include "play/provisioning_ahead.h"

#include <utility>

#include "net/install_client.h"
#include "provision/java_provision.h"

namespace veltrin {

ProvisioningAhead::ProvisioningAhead(AppHandle& app, const PackContext& ctx,
                                     const JavaStages& java_stages,
                                     const GameFileStages& game_stages,
                                     std::stop_source install_stop, FileCheck check)
    : install_stop_(std::move(install_stop)), java_(app), game_(app) {
  // Each thread works on its own copy: the install's context changes under it (mmc-pack.json).
  start(java_, [this, java_stages, ctx, check, stop = java_.stop.get_token()](AppHandle& held) {
    Status s = ensure_java17(held, ctx, java_stages, stop, check);
    // A failure of Java's own (not one of being called off) ends the install.
    if (!s && !stop.stop_requested()) java_failed(s.error());
    return s;
  });
  if (check == FileCheck::kPresence && game_files_ready(ctx)) return;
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
  for (Work* work : {&java_, &game_}) finish(*work, Outcome::kDropped);
}

void ProvisioningAhead::start(Work& work, std::function<Status(AppHandle&)> body) {
  work.started = work.thread
                     .start([this, &work, body = std::move(body)] {
                       try {
                         work.result = body(work.progress);
                       } catch (...) {
                         work.fault = std::current_exception();
                       }
                       const std::lock_guard<std::mutex> lock(mu_);
                       work.ended = true;
                       ended_.notify_all();
                     })
                     .ok();
}

std::optional<Status> ProvisioningAhead::finish(Work& work, Outcome outcome) {
  if (!work.started) return std::nullopt;
  if (outcome == Outcome::kShown) work.progress.release();
  // Work the install no longer needs: called off, never shown.
  if (outcome == Outcome::kDropped) work.stop.request_stop();
  work.thread.join();
  work.started = false;
  if (outcome == Outcome::kDropped) return std::nullopt;  // its outcome is dropped
  if (work.fault) std::rethrow_exception(std::exchange(work.fault, nullptr));
  return std::move(work.result);
}

void ProvisioningAhead::java_failed(const Error& error) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (first_failure_) return;
  first_failure_ = error;
  install_stop_.request_stop();
  game_.stop.request_stop();
}

Error ProvisioningAhead::first_failure(const Error& own) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (!first_failure_) first_failure_ = own;
  return *first_failure_;
}

std::optional<Error> ProvisioningAhead::failed_first() {
  const std::lock_guard<std::mutex> lock(mu_);
  return first_failure_;
}

bool ProvisioningAhead::await_java(const PackContext& ctx) {
  if (!java_.started) return false;
  java_.progress.release();
  const bool game_counts = game_.started && ctx.minecraft_version == game_version_;
  std::unique_lock<std::mutex> lock(mu_);
  const auto game_failed = [&] {
    return game_counts && game_.ended && (game_.fault || (game_.result && !*game_.result));
  };
  ended_.wait(lock, [&] { return java_.ended || game_failed(); });
  return !java_.ended;
}

Status ProvisioningAhead::take_failed_game_files() {
  std::optional<Status> result = finish(game_, Outcome::kUnseen);
  return result ? std::move(*result) : ok_status();
}

void ProvisioningAhead::archive_names(const PackContext& ctx) {
  if (game_.started && ctx.minecraft_version != game_version_) game_.stop.request_stop();
}

std::optional<Status> ProvisioningAhead::finish_java() { return finish(java_, Outcome::kShown); }

std::optional<Status> ProvisioningAhead::finish_game_files(const PackContext& ctx) {
  return finish(game_,
                ctx.minecraft_version == game_version_ ? Outcome::kShown : Outcome::kDropped);
}

}  // namespace veltrin
