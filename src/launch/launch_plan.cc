/*
 * Chains the planning steps, each feeding the next: checked version names give the id, the id
 * loads the profile, and the profile and the Java's architecture settle the natives and class
 * path. The first failing step returns its error and the partial plan is dropped.
 */
#include "launch/launch_plan.h"

#include "launch/launch_libraries.h"
#include "launch/version_profile.h"
#include "provision/version_document.h"

namespace veltrin {

Result<LaunchPlan> plan_launch(const PackContext& ctx, const std::filesystem::path& java,
                               const PlatformValues& platform) {
  if (Status names = check_launch_versions(ctx.minecraft_version, ctx.forge_version); !names) {
    return names.error();
  }
  LaunchPlan plan;
  plan.version_id = forge_version_id(ctx.minecraft_version, ctx.forge_version);
  Result<json> profile = load_version_profile(ctx.game_root, plan.version_id);
  if (!profile) return profile.error();
  plan.profile = std::move(profile).value();
  // Must be set before the next two calls, so that the folder name and the chosen jars agree on
  // one architecture.
  plan.arch = java_architecture(java, platform);
  plan.natives_dir = natives_folder(ctx.game_root, plan.version_id, plan.arch);
  LibraryPlan libs =
      plan_libraries(plan.profile, ctx.game_root, ctx.minecraft_version, plan.arch, platform);
  plan.natives_jars = std::move(libs.natives_jars);
  plan.classpath = join_classpath(libs.classpath);
  return plan;
}

}  // namespace veltrin
