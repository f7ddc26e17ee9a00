// The real steps of the install-and-play job: the install driver with the game's provisioning,
// Java 17, the authentication agent and the launch.
#include <utility>

#include "install/install_driver.h"
#include "launch/launch_game.h"
#include "platform/process.h"
#include "play/play_job.h"
#include "provision/agent.h"
#include "provision/forge_install.h"
#include "provision/game_files.h"
#include "provision/java_discovery.h"
#include "provision/java_provision.h"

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

ProvisioningSteps game_provisioning_steps() {
  ProvisioningSteps p;
  p.ensure_java17 = [](AppHandle& app, const PackContext& ctx) { return ensure_java17(app, ctx); };
  p.minecraft_version_ready = [](const PackContext& ctx) {
    return version_files_present(ctx) && minecraft_version_complete(ctx);
  };
  p.install_minecraft_version = [](AppHandle& app, const HttpClient& client,
                                   const PackContext& ctx) {
    return install_minecraft_version(app, client, ctx);
  };
  p.forge_version_present = [](const PackContext& ctx) { return forge_version_present(ctx); };
  p.pick_java_for_forge = [](const PackContext& ctx) {
    return pick_java_for_forge(ctx.java_path, ctx.minecraft_dir);
  };
  p.install_forge = [](AppHandle& app, const HttpClient& client, const PackContext& ctx,
                       const std::filesystem::path& java) {
    return install_forge(app, client, ctx, java);
  };
  return p;
}

}  // namespace

PlayJobSteps default_play_job_steps() {
  PlayJobSteps s;
  s.install = [](AppHandle& app, PackContext& ctx) {
    return install_or_update_pack(app, ctx, game_provisioning_steps());
  };
  s.ensure_java17 = [](AppHandle& app, const PackContext& ctx) { return ensure_java17(app, ctx); };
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
