// The real steps of the install-and-play job: the pack's install around the game's provisioning,
// Java 17, the authentication agent and the launch.
#include <utility>

#include "download/download_file.h"
#include "install/install_driver.h"
#include "launch/launch_game.h"
#include "platform/process.h"
#include "play/play_job.h"
#include "play/progress_stages.h"
#include "provision/agent.h"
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

// The install part of the job: the pack's own files, then Java 17, the game's files and Forge,
// then the record that makes the pack ready, only after every step before it succeeded.
Status install_pack_and_game(AppHandle& app, PackContext& ctx) {
  // Notes every file written from here on, for the flush before the record.
  PackInstall install(install_stages());
  auto client = build_http_client();
  if (!client) return client.error();
  if (Status s = install.apply(app, **client, ctx); !s) return s;
  if (Status s = ensure_java17(app, ctx, stages::kJava); !s) return s;
  if (Status s = provision_game(app, **client, ctx, provision_stages()); !s) return s;
  return install.finish(app, ctx);
}

}  // namespace

PlayJobSteps default_play_job_steps() {
  PlayJobSteps s;
  s.install = install_pack_and_game;
  s.ensure_java17 = [](AppHandle& app, const PackContext& ctx) {
    return ensure_java17(app, ctx, stages::kJava);
  };
  s.ensure_agent = [](const std::filesystem::path& cache_dir) {
    return ensure_authlib_injector(cache_dir);
  };
  s.launch = [](const PackContext& ctx) -> Result<std::unique_ptr<GameProcess>> {
    auto child = launch_game(ctx);
    if (!child) return child.error();
    return std::unique_ptr<GameProcess>(std::make_unique<ChildGame>(std::move(*child)));
  };
  return s;
}

}  // namespace veltrin
