#include "launch/launch_game.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/builtin.h"
#include "core/launcher_log.h"
#include "core/unique_fd.h"
#include "launch/launch_argv.h"
#include "launch/launch_log.h"
#include "launch/launch_plan.h"
#include "launch/natives.h"
#include "launch/options_txt.h"
#include "platform/process.h"
#include "provision/java_discovery.h"

namespace veltrin {
namespace {

constexpr const char* kNoJava =
    "Для игры нужна Java 17 или новее. Нажми «Играть» ещё раз — лаунчер поставит её сам, либо "
    "укажи Java 17 в настройках.";

// Creates the "logs" folder and creates or truncates the launch log; none held when either fails
// (the game then inherits the launcher's streams).
UniqueFd open_launch_log(const std::filesystem::path& instance_dir) {
  std::error_code ec;
  const std::filesystem::path log = launch_log_path(instance_dir);
  std::filesystem::create_directories(log.parent_path(), ec);
  // O_NOFOLLOW: a link planted at the log's name is neither truncated through nor written to.
  // Read too: the job that keeps it within its bound moves the newest output up.
  Result<UniqueFd> fd = open_fd(log, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!fd) {
    append_launcher_log("launch: cannot open " + log.string() + ": " + fd.error().message);
    return UniqueFd();
  }
  return std::move(fd).value();
}

}  // namespace

std::filesystem::path launch_log_path(const std::filesystem::path& instance_dir) {
  return instance_dir / "logs" / "launcher-launch.log";
}

Result<ChildProcess> launch_game(const PackContext& ctx, const LaunchServices& services) {
  const PlatformValues& platform = *services.platform;
  if (!ctx.access_token.empty() && services.agent_jar.empty()) {
    // A caller's fault: signed in, the game must not start without the agent.
    return make_error("authlib-injector не подготовлен. Попробуй ещё раз.",
                      "launch: no agent jar for a signed-in player");
  }

  std::optional<std::filesystem::path> java = find_usable_java(ctx.java_path, ctx.game_root);
  if (!java) return make_error(kNoJava, "no Java 17 or newer for the game");

  Result<LaunchPlan> planned = plan_launch(ctx, *java, platform);
  if (!planned) return planned.error();
  const LaunchPlan& plan = *planned;

  if (Status made = recreate_natives_folder(plan.natives_dir); !made) return made.error();
  if (Status unpacked = unpack_natives(plan.natives_jars, plan.natives_dir); !unpacked) {
    return unpacked.error();
  }

  if (Result<std::string> main_class = launch_main_class(plan.profile); !main_class) {
    return main_class.error();
  }
  LaunchInputs inputs{
      .java = *java,
      .version_id = plan.version_id,
      .natives_dir = plan.natives_dir,
      .classpath = plan.classpath,
      .asset_index_id = choose_asset_index_id(plan.profile, ctx.game_root, ctx.minecraft_version),
      .agent_jar = ctx.access_token.empty() ? std::filesystem::path() : services.agent_jar,
      .web_base_url = builtin().web_base_url};
  Result<std::vector<std::string>> argv = build_launch_argv(ctx, plan.profile, inputs, platform);
  if (!argv) return argv.error();

  if (Status updated = update_options_txt(ctx.instance_dir, ctx.fullscreen); !updated) {
    append_launcher_log("launch: options.txt not updated: " + updated.error().message);
  }
  UniqueFd log_fd = game_output(open_launch_log(ctx.instance_dir), services.launch_log_max_bytes);

  append_launcher_log("launch: " + launch_argv_for_log(*argv, ctx.access_token));
  ProcessSpec spec{.program = java->string(),  // the path itself, not its text form
                   .args = std::vector<std::string>(argv->begin() + 1, argv->end()),
                   .working_dir = ctx.instance_dir};
  Result<ChildProcess> child = start_process(spec, log_fd.get(), /*own_session=*/true);
  log_fd.reset();
  if (!child) {
    return make_error("Не удалось запустить игру: " + describe_start_failure(child.error()),
                      java->string() + ": " + child.error().message);
  }
  append_launcher_log("launch: game started, pid " + std::to_string(child->pid()));
  return child;
}

}  // namespace veltrin
