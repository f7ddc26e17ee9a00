/*
 * Checks how the launcher turns a pack context, a version profile and ready-made paths into the
 * game's command line. The profile's argument lists are filtered by platform rules, their
 * placeholders are filled from a table, and the launcher's own options are put around them. Two
 * tests compare whole command lines, since order matters to Java: options for the JVM must precede
 * the main class and game arguments must follow it. The others take the helpers one at a time:
 * placeholders, offline ids, the auth server address, argument lists and the asset index.
 */
#include "launch/launch_argv.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "launch/offline_uuid.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Args = std::vector<std::string>;

// Holds no token, uuid, extra JVM arguments or server address, so a test that sets none of them
// gets the offline form of the command line.
PackContext base_context() {
  PackContext ctx;
  ctx.brand_name = "Veltrin";
  ctx.launcher_version = "1.5.0";
  ctx.username = "Steve";
  ctx.minecraft_version = "1.20.1";
  ctx.forge_version = "47.4.13";
  ctx.game_root = "/g";
  ctx.instance_dir = "/d/instances/tfg";
  ctx.cache_dir = "/d/cache";
  ctx.ram_gb = 8;
  return ctx;
}

// The values that would come from looking at the disk are given here as plain text, so the paths
// under /g and /d need not exist.
LaunchInputs base_inputs() {
  LaunchInputs in;
  in.java = "/j/bin/java";
  in.version_id = "1.20.1-forge-47.4.13";
  in.natives_dir = "/g/natives/1.20.1-forge-47.4.13-x64";
  in.classpath = "/g/libraries/a.jar:/g/libraries/b.jar";
  in.asset_index_id = "5";
  in.agent_jar = "/d/cache/authlib-injector.jar";
  in.web_base_url = "https://veltrin.example";
  return in;
}

// A merged Forge profile cut down to the kinds of arguments a real one holds.
constexpr const char* kForgeProfile = R"({
  "mainClass": "cpw.mods.bootstraplauncher.BootstrapLauncher",
  "arguments": {
    "jvm": [
      {"rules":[{"action":"allow","os":{"name":"osx"}}],"value":["-XstartOnFirstThread"]},
      {"rules":[{"action":"allow","os":{"name":"linux"}}],"value":"-Dos.linux=yes"},
      "-Djava.library.path=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
      "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}",
      "-DlibraryDirectory=${library_directory}",
      "-p", "${library_directory}/a.jar${classpath_separator}${library_directory}/b.jar",
      {"value": 5}, 7],
    "game": [
      "--username", "${auth_player_name}", "--version", "${version_name}",
      "--gameDir", "${game_directory}", "--assetsDir", "${assets_root}",
      "--assetIndex", "${assets_index_name}", "--uuid", "${auth_uuid}",
      "--accessToken", "${auth_access_token}", "--clientId", "${clientid}", "--xuid", "${auth_xuid}",
      "--userType", "${user_type}", "--versionType", "${version_type}",
      {"rules":[{"action":"allow","features":{"is_demo_user":true}}],"value":"--demo"},
      {"rules":[{"action":"allow","features":{"has_quick_plays_support":true}}],
       "value":["--quickPlayPath","${quickPlayPath}"]},
      "--launchTarget", "forgeclient", "--fml.forgeVersion", "47.4.13", "${unknown}"]
  }
})";

// With a token set, the agent jar is added, the given uuid and token are used and the user type is
// "mojang". The launcher's own JVM options come first, then ctx.jvm_args, the profile's "jvm"
// list, the main class, the "game" list, and last fullscreen and quick play.
TEST(LaunchArgv, GoldenWithSessionFullscreenAndQuickPlayOnAnotherPort) {
  PackContext ctx = base_context();
  ctx.access_token = "tok-SECRET-123";
  ctx.uuid = "0a1b2c3d-0000-4000-8000-000000000001";
  // Outer blanks and both trailing slashes must be gone from the address after the agent jar's
  // "=".
  ctx.yggdrasil_root = " https://veltrin.example/api/yggdrasil// ";
  // The -javaagent option is dropped from these arguments, while the options on both sides of it
  // pass through in order.
  ctx.jvm_args = "-XX:+UseStringDeduplication -javaagent:/tmp/evil.jar -Dfoo=bar";
  ctx.fullscreen = true;
  ctx.auto_join = true;
  ctx.server_ip = "play.veltrin.example";
  // A port other than 25565 is appended to the address as ":25566".
  ctx.server_port = 25566;
  Result<Args> argv =
      build_launch_argv(ctx, json::parse(kForgeProfile), base_inputs(), linux_platform());
  ASSERT_TRUE(argv.ok());
  // From 8 GB comes -Xmx8G, but the starting heap stays at 2 GB. The demo and quickPlayPath
  // entries fail their feature rules, {"value": 5} and 7 are not text, and "${unknown}" is left as
  // written. The game, assets and index options appear once, because the profile already has them.
  const Args expected{
      "/j/bin/java",
      "-javaagent:/d/cache/authlib-injector.jar=https://veltrin.example/api/yggdrasil",
      "-Dcosmetica.api=https://veltrin.example/api/cosmetica",
      "-Xms2G",
      "-Xmx8G",
      "-XX:+UseG1GC",
      "-XX:+UseStringDeduplication",
      "-Dfoo=bar",
      "-Dos.linux=yes",
      "-Djava.library.path=/g/natives/1.20.1-forge-47.4.13-x64",
      "-Dminecraft.launcher.brand=Veltrin",
      "-Dminecraft.launcher.version=1.5.0",
      "-cp",
      "/g/libraries/a.jar:/g/libraries/b.jar",
      "-DlibraryDirectory=/g/libraries",
      "-p",
      "/g/libraries/a.jar:/g/libraries/b.jar",
      "cpw.mods.bootstraplauncher.BootstrapLauncher",
      "--username",
      "Steve",
      "--version",
      "1.20.1-forge-47.4.13",
      "--gameDir",
      "/d/instances/tfg",
      "--assetsDir",
      "/g/assets",
      "--assetIndex",
      "5",
      "--uuid",
      "0a1b2c3d-0000-4000-8000-000000000001",
      "--accessToken",
      "tok-SECRET-123",
      "--clientId",
      "0",
      "--xuid",
      "0",
      "--userType",
      "mojang",
      "--versionType",
      "release",
      "--launchTarget",
      "forgeclient",
      "--fml.forgeVersion",
      "47.4.13",
      "${unknown}",
      "--fullscreen",
      "--quickPlayMultiplayer",
      "play.veltrin.example:25566",
  };
  EXPECT_EQ(*argv, expected);

  // The same profile judged by the design's platform takes its own "jvm" rule instead.
  Result<Args> mac =
      build_launch_argv(ctx, json::parse(kForgeProfile), base_inputs(), macos_platform());
  ASSERT_TRUE(mac.ok());
  // Eight entries come before the profile's "jvm" list: java, the agent, the cosmetica address,
  // two memory options, the collector and two options from ctx.jvm_args. Index 8 is therefore the
  // first rule that passes, and on macOS index 9 is already the library path.
  EXPECT_EQ((*mac)[8], "-XstartOnFirstThread");
  EXPECT_NE((*mac)[9], "-Dos.linux=yes");

  // The log form of that command line never holds the token.
  std::string logged = launch_argv_for_log(*argv, ctx.access_token);
  EXPECT_EQ(logged.find("tok-SECRET-123"), std::string::npos);
  // The token is masked but its place stays visible, and the arguments are joined by single
  // spaces.
  EXPECT_NE(logged.find("--accessToken *** --clientId"), std::string::npos);
  EXPECT_NE(logged.find("-Xmx8G -XX:+UseG1GC"), std::string::npos);
}

// Without a token there is no agent, the uuid is derived from the name, the token is "0" and the
// user type is "legacy". A profile with no "jvm" list gets a library path and a classpath from the
// launcher, as Java could not find the game otherwise.
TEST(LaunchArgv, GoldenOfflineWithoutJvmListAndDefaultPort) {
  PackContext ctx = base_context();
  ctx.username = "Notch";
  // With 1 GB the starting heap is lowered to 1 GB too, since it may not exceed the maximum.
  ctx.ram_gb = 1;
  ctx.auto_join = true;
  ctx.server_ip = "play.veltrin.example";
  // Port 25565 is the default and is left off the address.
  ctx.server_port = 25565;
  json profile = json::parse(R"({"mainClass":"net.minecraft.client.main.Main",
      "arguments":{"game":["--username","${auth_player_name}","--uuid","${auth_uuid}",
                           "--accessToken","${auth_access_token}","--userType","${user_type}",
                           "--gameDir=elsewhere"]}})");
  Result<Args> argv = build_launch_argv(ctx, profile, base_inputs(), linux_platform());
  ASSERT_TRUE(argv.ok());
  // The profile's "--gameDir=elsewhere" is one word and does not count as "--gameDir", so the
  // option is added after it along with the assets folder and index.
  const Args expected{
      "/j/bin/java",
      "-Dcosmetica.api=https://veltrin.example/api/cosmetica",
      "-Xms1G",
      "-Xmx1G",
      "-XX:+UseG1GC",
      "-Djava.library.path=/g/natives/1.20.1-forge-47.4.13-x64",
      "-cp",
      "/g/libraries/a.jar:/g/libraries/b.jar",
      "net.minecraft.client.main.Main",
      "--username",
      "Notch",
      "--uuid",
      "b50ad385-829d-3141-a216-7e7d7539ba7f",
      "--accessToken",
      "0",
      "--userType",
      "legacy",
      "--gameDir=elsewhere",
      "--gameDir",
      "/d/instances/tfg",
      "--assetsDir",
      "/g/assets",
      "--assetIndex",
      "5",
      "--quickPlayMultiplayer",
      "play.veltrin.example",
  };
  EXPECT_EQ(*argv, expected);
  EXPECT_EQ(launch_argv_for_log(*argv, ""), launch_argv_for_log(*argv, ctx.access_token));
}

// An empty "jvm" list still counts as a list, so no library path or classpath is added, unlike a
// profile that lacks it. A "game" value that is not a list gives no arguments, and the three
// folder options are added. The empty main class is text and is passed on as an empty argument.
TEST(LaunchArgv, EmptyJvmListQuickPlayConditionsAndMemory) {
  json profile = json::parse(R"({"mainClass":"","arguments":{"jvm":[],"game":"nope"}})");
  struct Case {
    const char* name;
    // The amount is raised to at least 1 GB and the starting heap is capped at 2 GB: 0 gives 1 and
    // 1, 2 gives 2 and 2, 3 gives 2 and 3.
    uint64_t ram;
    bool auto_join;
    const char* ip;
    Args tail;  // everything after "-XX:+UseG1GC"
  };
  const Case cases[] = {
      {"CHANGE_ME never joins",
       0,
       true,
       "CHANGE_ME",
       {"", "--gameDir", "/d/instances/tfg", "--assetsDir", "/g/assets", "--assetIndex", "5"}},
      {"no auto join",
       2,
       false,
       "play.veltrin.example",
       {"", "--gameDir", "/d/instances/tfg", "--assetsDir", "/g/assets", "--assetIndex", "5"}},
      {"no address",
       3,
       true,
       "",
       {"", "--gameDir", "/d/instances/tfg", "--assetsDir", "/g/assets", "--assetIndex", "5"}},
  };
  // Matched to cases by index, so both lists must keep the same length and order; a new case
  // without a pair here would read past the end.
  const std::pair<const char*, const char*> memory[] = {
      {"-Xms1G", "-Xmx1G"}, {"-Xms2G", "-Xmx2G"}, {"-Xms2G", "-Xmx3G"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    PackContext ctx = base_context();
    ctx.ram_gb = c.ram;
    ctx.auto_join = c.auto_join;
    ctx.server_ip = c.ip;
    Result<Args> argv = build_launch_argv(ctx, profile, base_inputs(), linux_platform());
    ASSERT_TRUE(argv.ok());
    Args head{"/j/bin/java", "-Dcosmetica.api=https://veltrin.example/api/cosmetica",
              memory[i].first, memory[i].second, "-XX:+UseG1GC"};
    head.insert(head.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(*argv, head);
  }
}

// A missing, numeric or null main class stops the build with an error (Russian for "No
// mainClass"), before a command line exists that Java could not run.
TEST(LaunchArgv, MainClassMustBeText) {
  for (const char* profile : {R"({})", R"({"mainClass":5})", R"({"mainClass":null})"}) {
    Result<Args> argv =
        build_launch_argv(base_context(), json::parse(profile), base_inputs(), linux_platform());
    ASSERT_FALSE(argv.ok());
    EXPECT_EQ(argv.error().message, "Нет mainClass");
  }
}

TEST(LaunchArgv, PlaceholderSubstitution) {
  PackContext ctx = base_context();
  // The table is applied entry by entry, from first to last. By the time the player name is put
  // in, the classpath key has been handled, so that text stays; the version key comes later and is
  // still replaced inside the name. Moving entries in the table would change this result.
  ctx.username = "${version_name}&${classpath}";
  LaunchPlaceholders table = launch_placeholders(ctx, base_inputs());
  ASSERT_EQ(table.size(), 17u);
  EXPECT_EQ(table.front().first, "natives_directory");
  // Together with the size and the first key, this pins both ends of the table, whose order
  // affects the outcome.
  EXPECT_EQ(table.back(),
            (std::pair<std::string, std::string>{"library_directory", "/g/libraries"}));
  // Repeated keys are all replaced, and unknown keys or a key without its closing brace stay as
  // they are. In "$${version_type}}" just the inner part matches, which leaves one "$" before and
  // one "}" after.
  const std::pair<const char*, const char*> cases[] = {
      {"${natives_directory}/x", "/g/natives/1.20.1-forge-47.4.13-x64/x"},
      {"${auth_player_name}", "1.20.1-forge-47.4.13&${classpath}"},
      {"${clientid}${clientid}-${auth_xuid}", "00-0"},
      {"${not_a_key} ${classpath_separator", "${not_a_key} ${classpath_separator"},
      {"$${version_type}}", "$release}"},
      {"", ""},
  };
  for (const auto& [arg, out] : cases) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(substitute_placeholders(arg, table), out);
  }
  // A value is not searched again for its own key.
  EXPECT_EQ(substitute_placeholders("${a}", {{"a", "${a}${a}"}}), "${a}${a}");
}

// The id depends on the name alone, so a player keeps the same one between launches. The two fixed
// pairs pin the exact result; a change would make worlds see the player as someone new.
TEST(LaunchArgv, OfflineUuids) {
  EXPECT_EQ(offline_uuid("Notch"), "b50ad385-829d-3141-a216-7e7d7539ba7f");
  EXPECT_EQ(offline_uuid("jeb_"), "a762f560-4fce-3236-812a-b80efff0b62b");
  for (const char* name : {"", "Steve", "Игрок"}) {
    std::string id = offline_uuid(name);
    // Must stop the test on failure, because the checks below index into the text.
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout, position 14 is the version digit, here 3 for a name-based id, and
    // position 19 holds the variant, which must be 8, 9, a or b.
    EXPECT_EQ(id[14], '3');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id, ascii_lower(id));
  }
}

TEST(LaunchArgv, AuthServerAddress) {
  const std::string base = "https://veltrin.example";
  const std::pair<const char*, const char*> cases[] = {
      {"https://auth.example/api/yggdrasil//", "https://auth.example/api/yggdrasil"},
      {" https://auth.example/y \n", "https://auth.example/y"},
      {"http://auth.example/y", "https://veltrin.example/api/yggdrasil"},
      {"https://user@auth.example/y", "https://veltrin.example/api/yggdrasil"},
      {"https:///", "https://veltrin.example/api/yggdrasil"},
      {"", "https://veltrin.example/api/yggdrasil"},
  };
  for (const auto& [root, address] : cases) {
    SCOPED_TRACE(root);
    EXPECT_EQ(auth_server_address(root, base), address);
  }
}

// Plain text and text under "value" are kept in order, and in a list the number 1 is skipped
// between "d" and "e". The rest is dropped without an error: "c" by its disallow rule, an object
// as value, an entry with no value, a number, null and a nested list. An object in place of the
// list gives nothing.
TEST(LaunchArgv, ExpandArguments) {
  json list = json::parse(R"(["a", {"value":"b"}, {"rules":[{"action":"disallow"}],"value":"c"},
      {"value":["d", 1, "e"]}, {"value":{"x":1}}, {"rules":[]}, 3, null, ["f"]])");
  EXPECT_EQ(expand_arguments(list, linux_platform()), (Args{"a", "b", "d", "e"}));
  EXPECT_TRUE(expand_arguments(json::object(), linux_platform()).empty());
}

// The profile's index wins if its file is on disk, next comes the id in the game version's own
// file, and "5" is the last resort. The steps share one root, so each result depends on the files
// written so far.
TEST(LaunchArgv, AssetIndexChoice) {
  TempDir t;
  fs::path root = t.path();
  json profile = json::parse(R"({"assetIndex":{"id":"5"}})");
  // Neither the profile's index file nor a game version file: "5" all the same.
  EXPECT_EQ(choose_asset_index_id(json::object(), root, "1.20.1"), "5");
  write_file(root / "versions/1.20.1/1.20.1.json", R"({"assetIndex":{"id":""}})");
  // The version file's id is text, though empty, so it is taken as it is and does not fall through
  // to "5".
  EXPECT_EQ(choose_asset_index_id(profile, root, "1.20.1"), "");  // index 5 missing on disk
  write_file(root / "assets/indexes/5.json", "{}");
  EXPECT_EQ(choose_asset_index_id(profile, root, "1.20.1"), "5");
  write_file(root / "versions/1.20.1/1.20.1.json", R"({"assetIndex":{"id":7}})");
  // Index 9 has no file and the version file's id is now a number, not text, so both sources fail
  // and the default is left.
  EXPECT_EQ(choose_asset_index_id(json::parse(R"({"assetIndex":{"id":"9"}})"), root, "1.20.1"),
            "5");
  EXPECT_EQ(existing_asset_index(root, "5"), "5");
  // The path would lead back to the existing 5.json, so a mere check on disk would accept it; an
  // id with path parts is refused all the same.
  EXPECT_EQ(existing_asset_index(root, "../indexes/5"), std::nullopt);
  EXPECT_EQ(existing_asset_index(root, "6"), std::nullopt);
}

}  // namespace
}  // namespace veltrin
