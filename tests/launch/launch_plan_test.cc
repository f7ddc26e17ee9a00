/*
 * Checks plan_launch from end to end on a small game folder: it merges the version profiles, reads
 * the architecture of the Java executable, and from these derives the natives and the class path.
 * The second test covers the errors returned when no plan can be made.
 */
#include "launch/launch_plan.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(LaunchPlan, ProfileArchitectureNativesAndClassPath) {
  TempDir t;
  PackContext ctx;
  ctx.minecraft_version = "1.20.1";
  ctx.forge_version = "47.4.13";
  ctx.game_root = t / "g";
  // The Forge profile supplies the main class and names its parent through inheritsFrom; the lwjgl
  // library comes from the parent, so the plan is right only if both files are merged.
  write_file(ctx.game_root / "versions/1.20.1-forge-47.4.13/1.20.1-forge-47.4.13.json",
             R"({"inheritsFrom":"1.20.1","mainClass":"F","libraries":[{"name":"f:forge:1"}]})");
  write_file(ctx.game_root / "versions/1.20.1/1.20.1.json",
             R"({"libraries":[{"name":"org.lwjgl:lwjgl:3.3.1:natives-linux-arm64"}]})");
  write_file(ctx.game_root / "libraries/f/forge/1/forge-1.jar", "");
  write_file(ctx.game_root / "libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux-arm64.jar",
             "");
  std::string java(64, '\0');
  // The escape is octal because "\x7f" would take the following E as another hex digit. These six
  // bytes mark a 64-bit little-endian ELF file, and 0xB7 at offset 18 makes it AArch64.
  java.replace(0, 6, "\177ELF\2\1");
  java[18] = '\xB7';
  write_file(t / "java", java);

  Result<LaunchPlan> plan = plan_launch(ctx, t / "java", linux_platform());
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_EQ(plan->version_id, "1.20.1-forge-47.4.13");
  EXPECT_EQ(plan->profile["mainClass"], "F");
  EXPECT_EQ(plan->arch, "arm64");
  EXPECT_EQ(plan->natives_dir, ctx.game_root / "natives/1.20.1-forge-47.4.13-arm64");
  const fs::path natives =
      ctx.game_root / "libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux-arm64.jar";
  EXPECT_EQ(plan->natives_jars, std::vector<fs::path>{natives});
  // The parent's libraries come before those of the Forge profile.
  EXPECT_EQ(plan->classpath,
            natives.string() + ":" + (ctx.game_root / "libraries/f/forge/1/forge-1.jar").string());
  EXPECT_FALSE(fs::exists(plan->natives_dir));  // planning creates nothing
}

TEST(LaunchPlan, Refusals) {
  TempDir t;
  PackContext ctx;
  ctx.game_root = t / "g";
  ctx.minecraft_version = "1.20.1";
  ctx.forge_version = "47.4.13";
  // The Java file is missing too, but the missing profile is what gets reported.
  Result<LaunchPlan> missing = plan_launch(ctx, t / "java", linux_platform());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Нет 1.20.1-forge-47.4.13.json");

  // The message differs from the one for a missing profile: the version is refused as such, not
  // looked up.
  ctx.forge_version = "47/../../../../victim";
  Result<LaunchPlan> climbing = plan_launch(ctx, t / "java", linux_platform());
  ASSERT_FALSE(climbing.ok());
  EXPECT_EQ(climbing.error().message,
            "Недопустимая версия игры или Forge: 1.20.1-forge-47/../../../../victim");
}

}  // namespace
}  // namespace veltrin
