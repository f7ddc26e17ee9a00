// One real launch: the offline world's game stand-in on the machine's Java 17, through a Forge
// profile over a game version, with the world's native library in a natives jar.
#include <gtest/gtest.h>

#include "core/json.h"
#include "launch/launch_fixture.h"
#include "launch/launch_game.h"
#include "provision/agent.h"
#include "support/offline_world.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using launch_testing::make_jar;
using launch_testing::wait_for_launch_log;
using testing::OfflineWorld;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Plays the same pack twice. The first launch has no token and so needs no agent. The second sets
// a token and hands over the agent jar, and its record must then carry the agent's argument, which
// the first one expects to be null.
TEST(LaunchGameReal, TheGameStandInRunsWithItsClassPathLibraryPathAndArguments) {
  TempDir t;
  testing::ScopedEnv home("HOME", (t / "home").string());
  // Unscripted, the stand-in would open its window on a display and wait for it to be closed.
  testing::ScopedEnv display("DISPLAY", std::nullopt);
  const fs::path root = t / "root";
  const fs::path natives_jar =
      root / "libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar";
  const fs::path game_jar =
      root / "libraries/net/minecraftforge/forge/1.20.1-47.4.13/forge-1.20.1-47.4.13-universal.jar";
  // The library's bytes come from the built file, since `from` wins over the empty text. Entries
  // are unpacked flat, so "linux/x64/org/lwjgl/liblwjgl.so" lands directly in the natives folder,
  // where Java's library path can find it by name.
  make_jar(natives_jar, {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n", {}},
                         {"linux/x64/org/lwjgl/liblwjgl.so", "",
                          OfflineWorld::build_dir() / std::string(OfflineWorld::kNativeLibrary)},
                         {"linux/x64/org/lwjgl/liblwjgl.so.sha1", "digest\n", {}}});
  fs::create_directories(game_jar.parent_path());
  fs::copy_file(OfflineWorld::game_jar(), game_jar);
  // A library's name gives its path below "libraries": "org.lwjgl:lwjgl:3.3.1:natives-linux"
  // becomes org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar. The game list leaves out
  // "--assetsDir" and "--assetIndex" so that the launcher has to add them itself.
  write_file(root / "versions/1.20.1/1.20.1.json",
             json{{"mainClass", "net.minecraft.client.main.Main"},
                  {"assetIndex", {{"id", "5"}}},
                  {"libraries", {{{"name", "org.lwjgl:lwjgl:3.3.1:natives-linux"}}}},
                  {"arguments",
                   {{"game",
                     {"--username", "${auth_player_name}", "--version", "${version_name}",
                      "--gameDir", "${game_directory}", "--uuid", "${auth_uuid}"}},
                    {"jvm", {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"}}}}}
                 .dump());
  // This main class must win over the parent's. With no "jvm" list here, the library path and the
  // class path come from the parent's list.
  write_file(root / "versions/1.20.1-forge-47.4.13/1.20.1-forge-47.4.13.json",
             json{{"inheritsFrom", "1.20.1"},
                  {"mainClass", "veltrin.world.game.GameStandIn"},
                  {"libraries", {{{"name", "net.minecraftforge:forge:1.20.1-47.4.13:universal"}}}},
                  {"arguments", {{"game", {"--launchTarget", "forgeclient"}}}}}
                 .dump());
  write_file(root / "assets/indexes/5.json", "{}");

  PackContext ctx;
  ctx.minecraft_version = "1.20.1";
  ctx.forge_version = "47.4.13";
  ctx.game_root = root;
  ctx.instance_dir = t / "instance";
  ctx.cache_dir = t / "cache";
  ctx.java_path = OfflineWorld::java().string();
  ctx.username = "Notch";
  ctx.ram_gb = 1;
  fs::create_directories(ctx.instance_dir);

  Result<ChildProcess> game = launch_game(ctx, {});
  ASSERT_TRUE(game.ok()) << game.error().message;
  Result<int> status = game->wait();
  ASSERT_TRUE(status.ok());
  // The game's exit alone is not enough: a background job still copies its output, so the log is
  // read only after that job has ended.
  wait_for_launch_log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  const fs::path natives = root / "natives/1.20.1-forge-47.4.13-x64";
  nlohmann::json record = OfflineWorld::game_record(ctx.instance_dir);
  ASSERT_TRUE(record.is_object()) << read_file(ctx.instance_dir / "logs/launcher-launch.log");
  EXPECT_EQ(record["working_dir"], ctx.instance_dir.string());
  // The parent's libraries come before the profile's. The natives jar stays on the class path
  // although its library was also unpacked.
  EXPECT_EQ(record["class_path"], natives_jar.string() + ":" + game_jar.string());
  EXPECT_EQ(record["library_path"], natives.string());
  EXPECT_EQ(record["native_loaded"], true);
  EXPECT_EQ(record["agent_argument"], nullptr);
  const std::vector<std::string> args = record["args"];
  // The parent's arguments come first, then the profile's, then the missing ones. "--gameDir" is
  // not repeated because the version already gave it. The uuid is derived from "Notch", as the
  // context sets none.
  EXPECT_EQ(args, (std::vector<std::string>{
                      "--username", "Notch", "--version", "1.20.1-forge-47.4.13", "--gameDir",
                      ctx.instance_dir.string(), "--uuid", "b50ad385-829d-3141-a216-7e7d7539ba7f",
                      "--launchTarget", "forgeclient", "--assetsDir", (root / "assets").string(),
                      "--assetIndex", "5"}));
  const std::vector<std::string> command = record["command_line"];
  // The size is checked before indexing. Without an agent the program is at 0 and the launcher's
  // own options follow, with the heap limit at 3.
  ASSERT_GE(command.size(), 5u);
  EXPECT_EQ(command[0], OfflineWorld::java().string());
  EXPECT_EQ(command[3], "-Xmx1G");

  const std::string log = read_file(ctx.instance_dir / "logs/launcher-launch.log");
  EXPECT_NE(log.find("[world] game stand-in started"), std::string::npos) << log;
  EXPECT_NE(log.find("[world] game stand-in writes to standard error too"), std::string::npos);

  // Signed in: the agent comes from the world's agent host and Java loads it with the address.
  OfflineWorld world(t / "scratch");
  // The built-in addresses must point at the world before the agent is fetched. Being declared
  // after the world, this object is destroyed before it.
  testing::ScopedBuiltin hosts(world.builtin_values());
  ctx.access_token = "tok-real-launch-0123456789";
  // The trailing slash is dropped before the address reaches the agent, as the expectations below
  // show.
  ctx.yggdrasil_root = "https://127.0.0.1:9/api/yggdrasil/";
  Result<fs::path> agent = ensure_authlib_injector(ctx.cache_dir);
  ASSERT_TRUE(agent) << agent.error().message;
  Result<ChildProcess> signed_in = launch_game(ctx, {.agent_jar = *agent});
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().message;
  ASSERT_TRUE(signed_in->wait().ok());
  wait_for_launch_log();
  record = OfflineWorld::game_record(ctx.instance_dir);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["agent_argument"], "https://127.0.0.1:9/api/yggdrasil");
  // The agent option comes before the other Java options, so it takes index 1, right after the
  // program.
  EXPECT_EQ(record["command_line"][1],
            "-javaagent:" + (ctx.cache_dir / "authlib-injector.jar").string() +
                "=https://127.0.0.1:9/api/yggdrasil");
  const std::string launcher_log =
      read_file(t / "home/Library/Application Support/Veltrin/launcher.log");
  EXPECT_EQ(launcher_log.find(ctx.access_token), std::string::npos);
  EXPECT_EQ(read_file(ctx.instance_dir / "logs/launcher-launch.log").find(ctx.access_token),
            std::string::npos);
}

}  // namespace
}  // namespace veltrin
