/*
 * Launches a throwaway pack through launch_game and checks the exact command, the started process
 * and the files left behind, then tests the unpacking of natives on its own. PackFixture writes
 * the pack to disk and fills the context. A test changes the context or the profile and calls
 * launch(), which waits for the game and its log before reading the arguments the recording script
 * wrote. Tests that expect a refusal call launch_game directly and use planted files to see how
 * far it got. State passes through the disk, so each test builds its own temporary folder.
 */
#include "launch/launch_game.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "archive/extract.h"
#include "core/builtin.h"
#include "core/json.h"
#include "launch/launch_fixture.h"
#include "launch/natives.h"
#include "launch/options_txt.h"
#include "support/fake_disk.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using launch_testing::JarEntry;
using launch_testing::make_inflating_jar;
using launch_testing::make_jar;
using launch_testing::make_recording_java;
using launch_testing::recorded_args;
using launch_testing::wait_for_launch_log;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Args = std::vector<std::string>;

// These rules serve both libraries and JVM arguments: on Linux an item under the first is kept and
// one under the second is dropped.
const json kLinuxOnly = json::parse(R"([{"action":"allow","os":{"name":"linux"}}])");
const json kMacOnly = json::parse(R"([{"action":"allow","os":{"name":"osx"}}])");

// A ready pack below a temporary folder: Forge's version file over the game version's, three
// libraries on disk (one of them the Linux natives jar, holding a native library, its digest and
// an entry climbing out of the jar), the macOS natives missing, the asset index "5", the
// recording "java" as the player's choice, and HOME inside the folder for "launcher.log".
struct PackFixture {
  // Members are initialised in this order, and the home and the paths are built from this folder,
  // so it must stay first. It is also destroyed last, after everything that points into it.
  TempDir t;
  testing::ScopedEnv home{"HOME", (t / "home").string()};
  fs::path root = t / "root";
  fs::path natives = root / "natives/1.20.1-forge-47.4.13-x64";
  fs::path alpha = root / "libraries/com/example/alpha/1.0/alpha-1.0.jar";
  fs::path lwjgl = root / "libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar";
  fs::path forge =
      root / "libraries/net/minecraftforge/forge/1.20.1-47.4.13/forge-1.20.1-47.4.13-universal.jar";
  PackContext ctx;

  // Leaves the token, the uuid and the agent unset, so an unchanged fixture launches offline. The
  // script set as Java answers "-version" with 17.0.9, which satisfies the check for Java 17.
  PackFixture() {
    ctx.minecraft_version = "1.20.1";
    ctx.forge_version = "47.4.13";
    ctx.game_root = root;
    ctx.instance_dir = t / "instance";
    ctx.cache_dir = t / "cache";
    ctx.java_path = make_recording_java(t.path()).string();
    ctx.brand_name = "Veltrin";
    ctx.launcher_version = "1.2.3";
    ctx.username = "Steve";
    fs::create_directories(ctx.instance_dir);

    // The argument list mixes the accepted forms: plain strings, and objects with rules whose
    // value is a list or a single string. The last one holds an unknown placeholder, which must
    // reach the game as written.
    json parent = {
        {"id", "1.20.1"},
        {"mainClass", "net.minecraft.client.main.Main"},
        {"assetIndex", {{"id", "5"}}},
        {"libraries",
         {{{"name", "com.example:alpha:1.0"}},
          {{"name", "org.lwjgl:lwjgl:3.3.1:natives-linux"}, {"rules", kLinuxOnly}},
          {{"name", "org.lwjgl:lwjgl:3.3.1:natives-macos"}, {"rules", kMacOnly}}}},
        {"arguments",
         {{"game", {"--username", "${auth_player_name}", "--version",     "${version_name}",
                    "--gameDir",  "${game_directory}",   "--assetIndex",  "${assets_index_name}",
                    "--uuid",     "${auth_uuid}",        "--accessToken", "${auth_access_token}",
                    "--userType", "${user_type}",        "--versionType", "${version_type}",
                    "--clientId", "${clientid}",         "--xuid",        "${auth_xuid}"}},
          {"jvm",
           {{{"rules", kMacOnly}, {"value", {"-XstartOnFirstThread"}}},
            {{"rules", kLinuxOnly}, {"value", "-Dos=linux"}},
            "-Djava.library.path=${natives_directory}",
            "-Dminecraft.launcher.brand=${launcher_name}",
            "-Dminecraft.launcher.version=${launcher_version}",
            "-cp",
            "${classpath}",
            "-Dsep=${classpath_separator}",
            "-Dunknown=${not_a_key}"}}}}};
    // Merging shows in the result: this main class replaces the parent's, while the library and
    // both argument lists are appended after the parent's.
    json child = {{"id", "1.20.1-forge-47.4.13"},
                  {"inheritsFrom", "1.20.1"},
                  {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
                  {"libraries", {{{"name", "net.minecraftforge:forge:1.20.1-47.4.13:universal"}}}},
                  {"arguments",
                   {{"game", {"--launchTarget", "forgeclient"}},
                    {"jvm", {"-DlibraryDirectory=${library_directory}"}}}}};
    write_file(root / "versions/1.20.1/1.20.1.json", parent.dump());
    write_profile(child);
    write_file(root / "assets/indexes/5.json", "{}");
    // Plain text will do for these two jars, because the recording script only writes the class
    // path down and never opens them.
    write_file(alpha, "not really a jar");
    write_file(forge, "not really a jar either");
    // Of these four entries one is unpacked, the 18-byte "ELF bytes of lwjgl". The disk space test
    // relies on both that size and that count.
    make_jar(lwjgl, {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n", {}},
                     {"linux/x64/org/lwjgl/liblwjgl.so", "ELF bytes of lwjgl", {}},
                     {"linux/x64/org/lwjgl/liblwjgl.so.sha1", "0123abcd\n", {}},
                     {"../escaped.so", "outside", {}}});
  }

  void write_profile(const json& child) {
    write_file(root / "versions/1.20.1-forge-47.4.13/1.20.1-forge-47.4.13.json", child.dump());
  }

  // Follows merge order: the parent's libraries, then Forge's. The macOS natives are absent
  // because their rule does not match.
  std::string classpath() const {
    return alpha.string() + ":" + lwjgl.string() + ":" + forge.string();
  }

  // Launches, waits for the stand-in and returns what it recorded.
  Args launch(const LaunchServices& services = {}) {
    Result<ChildProcess> child = launch_game(ctx, services);
    EXPECT_TRUE(child.ok()) << child.error().message;
    // An ASSERT cannot be used in a function that returns a value, so the failed case returns by
    // hand before the child is touched.
    if (!child.ok()) return {};
    Result<int> status = child->wait();
    EXPECT_TRUE(status.ok() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    wait_for_launch_log();
    last_pid = child->pid();
    // The script opens its record with ">", so a later launch in the same fixture replaces the
    // earlier arguments instead of adding to them.
    return recorded_args(t.path());
  }

  std::string launcher_log() const {
    return read_file(t / "home/Library/Application Support/Veltrin/launcher.log");
  }

  pid_t last_pid = -1;
};

// Only names the jar; these tests create no such file. That is enough here, because the recording
// script just writes the option down.
LaunchServices agent_in(const PackContext& ctx) {
  return {.agent_jar = ctx.cache_dir / "authlib-injector.jar"};
}

TEST(LaunchGame, GoldenCommandWithAgentPlaceholdersFullscreenAndQuickPlay) {
  PackFixture f;
  const std::string token = "tok-SECRET-0123456789";
  f.ctx.access_token = token;
  f.ctx.uuid = "0123456789abcdef0123456789abcdef";
  f.ctx.yggdrasil_root = "  https://auth.example.test/api//  ";
  f.ctx.ram_gb = 8;
  // Two of the four options survive. The player's "-javaagent" is dropped, and so is the bare
  // "-cp", which would otherwise take the next argument, "-Dos=linux", as its class path.
  f.ctx.jvm_args = "-XX:+UseZGC -javaagent:/tmp/evil.jar -Dfoo=bar -cp";
  f.ctx.fullscreen = true;
  f.ctx.auto_join = true;
  f.ctx.server_ip = "play.example.test";
  f.ctx.server_port = 25570;
  // Must be gone afterwards, which shows that the natives folder is emptied and not merely added
  // to.
  write_file(f.natives / "stale.so", "from an older launch");
  write_file(f.t / "inherit-me", "");
  // Kept open across the launch. A plain exec would pass it on, so its absence from the recorded
  // descriptors shows that the launch closed it for the game.
  const int inheritable = ::open((f.t / "inherit-me").c_str(), O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inheritable, 0);

  const Args args = f.launch(agent_in(f.ctx));
  ::close(inheritable);

  const std::string web = builtin().web_base_url;
  const std::string root = f.root.string();
  // The order is part of the check: the agent, the launcher's own options, the player's, the two
  // "jvm" lists, the main class, the two "game" lists, then what the launcher adds. Java lets a
  // later option override an earlier one, so moving a group can change the outcome.
  const Args expected = {
      "-javaagent:" + (f.ctx.cache_dir / "authlib-injector.jar").string() +
          "=https://auth.example.test/api",
      "-Dcosmetica.api=" + web + "/api/cosmetica",
      "-Xms2G",
      "-Xmx8G",
      "-XX:+UseG1GC",
      "-XX:+UseZGC",
      "-Dfoo=bar",  // the user's, filtered
      "-Dos=linux",
      "-Djava.library.path=" + f.natives.string(),
      "-Dminecraft.launcher.brand=Veltrin",
      "-Dminecraft.launcher.version=1.2.3",
      "-cp",
      f.classpath(),
      "-Dsep=:",
      "-Dunknown=${not_a_key}",
      "-DlibraryDirectory=" + root + "/libraries",  // Forge's after the game version's
      "cpw.mods.bootstraplauncher.BootstrapLauncher",
      "--username",
      "Steve",
      "--version",
      "1.20.1-forge-47.4.13",
      "--gameDir",
      f.ctx.instance_dir.string(),
      "--assetIndex",
      "5",
      "--uuid",
      "0123456789abcdef0123456789abcdef",
      "--accessToken",
      token,
      "--userType",
      "mojang",
      "--versionType",
      "release",
      "--clientId",
      "0",
      "--xuid",
      "0",
      "--launchTarget",
      "forgeclient",
      "--assetsDir",
      root + "/assets",  // the only one of the three the version lacked
      "--fullscreen",
      "--quickPlayMultiplayer",
      "play.example.test:25570"};
  EXPECT_EQ(args, expected);

  // The process: in the instance folder, a session of its own, no descriptor of ours.
  EXPECT_EQ(read_file(f.t / "record/cwd"), f.ctx.instance_dir.string() + "\n");
  // Field 6 of /proc/<pid>/stat is the session id. It equals the process's own id only for a
  // session leader, so a match shows that the game got a session of its own.
  EXPECT_EQ(read_file(f.t / "record/sid"), std::to_string(f.last_pid) + "\n");
  const std::string fds = read_file(f.t / "record/fds");
  EXPECT_EQ(fds.find("inherit-me"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("launcher.log"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;

  // Both streams in the launch log; "fullscreen" set; the natives folder rebuilt flat.
  const std::string log = read_file(f.ctx.instance_dir / "logs/launcher-launch.log");
  EXPECT_NE(log.find("game says hello on stdout\n"), std::string::npos) << log;
  EXPECT_NE(log.find("game says hello on stderr\n"), std::string::npos) << log;
  // No options.txt existed before the launch, so this one line is the whole file.
  EXPECT_EQ(read_file(f.ctx.instance_dir / "options.txt"), "fullscreen:true\n");
  std::vector<std::string> unpacked;
  for (const auto& e : fs::directory_iterator(f.natives)) {
    unpacked.push_back(e.path().filename().string());
  }
  // The planted stale library is gone, the digest was skipped for its extension, and the nested
  // path was reduced to the bare file name.
  EXPECT_EQ(unpacked, std::vector<std::string>{"liblwjgl.so"});
  EXPECT_EQ(read_file(f.natives / "liblwjgl.so"), "ELF bytes of lwjgl");
  // This is where "../escaped.so" would land when joined to the natives folder.
  EXPECT_FALSE(fs::exists(f.root / "natives/escaped.so"));

  // The token reaches the game's command line only: never a file the launcher writes.
  const std::string launcher_log = f.launcher_log();
  // The launcher logs the command with the token masked. The flag is still there, so the search
  // for the token below runs over a log that really holds the command.
  EXPECT_NE(launcher_log.find("--accessToken ***"), std::string::npos) << launcher_log;
  EXPECT_EQ(launcher_log.find(token), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

// With no "jvm" list the launcher supplies the library path and the class path itself. With no
// token the game gets "0" as its token and "legacy" as its user type.
TEST(LaunchGame, WithoutJvmListTheClassPathFallbackAndOfflineIdentity) {
  PackFixture f;
  f.ctx.username = "Notch";
  f.ctx.ram_gb = 1;
  f.ctx.auto_join = true;
  f.ctx.server_ip = "play.example.test";
  f.ctx.server_port = 25565;
  // No "inheritsFrom": the version file alone; no "jvm" list; no "assetIndex" (the game
  // version's "5" is taken).
  f.write_profile({{"mainClass", "Main"},
                   {"libraries", {{{"name", "com.example:alpha:1.0"}}}},
                   {"arguments",
                    {{"game",
                      {"--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}",
                       "--userType", "${user_type}", "--gameDir=x"}}}}});

  // "--gameDir=x" does not count as "--gameDir", so the launcher still adds the pair. Port 25565
  // is the game's default and is left off the server address.
  const Args expected = {"-Dcosmetica.api=" + builtin().web_base_url + "/api/cosmetica",
                         "-Xms1G",
                         "-Xmx1G",
                         "-XX:+UseG1GC",
                         "-Djava.library.path=" + f.natives.string(),
                         "-cp",
                         f.alpha.string(),
                         "Main",
                         "--uuid",
                         "b50ad385-829d-3141-a216-7e7d7539ba7f",
                         "--accessToken",
                         "0",
                         "--userType",
                         "legacy",
                         "--gameDir=x",
                         "--gameDir",
                         f.ctx.instance_dir.string(),
                         "--assetsDir",
                         f.root.string() + "/assets",
                         "--assetIndex",
                         "5",
                         "--quickPlayMultiplayer",
                         "play.example.test"};
  EXPECT_EQ(f.launch(), expected);
  EXPECT_EQ(read_file(f.ctx.instance_dir / "options.txt"), "fullscreen:false\n");
}

TEST(LaunchGame, QuickPlayOnlyForARealServerWithAutoJoin) {
  struct Case {
    bool auto_join;
    std::string ip;
    uint16_t port;
    Args tail;  // after "--assetIndex 5"
  };
  // The first two cases differ in the port: 25565 is dropped and 7 is written out. The other three
  // give no server to join: a placeholder, an empty address, or auto-join switched off.
  const std::vector<Case> cases = {
      {true, "mc.example.test", 25565, {"--quickPlayMultiplayer", "mc.example.test"}},
      {true, "mc.example.test", 7, {"--quickPlayMultiplayer", "mc.example.test:7"}},
      {true, "CHANGE_ME", 25565, {}},
      {true, "", 25565, {}},
      {false, "mc.example.test", 25565, {}},
  };
  PackFixture f;
  // With an empty "game" list the launcher's own arguments are all there is, so whatever follows
  // the asset index comes from quick play alone.
  f.write_profile({{"mainClass", "M"}, {"arguments", {{"game", json::array()}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " " + std::to_string(c.port));
    f.ctx.auto_join = c.auto_join;
    f.ctx.server_ip = c.ip;
    f.ctx.server_port = c.port;
    Args args = f.launch();
    auto index = std::find(args.begin(), args.end(), "--assetIndex");
    ASSERT_NE(index, args.end());
    // Skips two places, the flag and its value "5". The assertion above keeps this from stepping
    // past the end when the flag is missing.
    EXPECT_EQ(Args(index + 2, args.end()), c.tail);
  }
}

TEST(LaunchGame, RefusalsStopBeforeWhatTheyProtect) {
  // No Java 17: nothing touched.
  {
    PackFixture f;
    f.ctx.java_path = "";
    // Marks how far the launch got: rebuilding the natives folder deletes this file, so its
    // survival shows that the refusal came first.
    write_file(f.natives / "stale.so", "x");
    Result<ChildProcess> r = launch_game(f.ctx, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "Для игры нужна Java 17 или новее. Нажми «Играть» ещё раз — лаунчер поставит её "
              "сам, либо укажи Java 17 в настройках.");
    EXPECT_TRUE(fs::exists(f.natives / "stale.so"));
  }
  // A Forge version that is not one plain name segment: refused before any deletion.
  {
    PackFixture f;
    // Joined below "versions", "1.20.1-forge-x/../../../keep" climbs out of the root to the "keep"
    // folder beside it, where the file to be preserved lies.
    f.ctx.forge_version = "x/../../../keep";
    write_file(f.t / "keep/precious.txt", "mine");
    Result<ChildProcess> r = launch_game(f.ctx, {});
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().message.rfind("Недопустимая версия игры или Forge", 0), 0u)
        << r.error().message;
    EXPECT_TRUE(fs::exists(f.t / "keep/precious.txt"));
  }
  // No version file.
  {
    PackFixture f;
    fs::remove(f.root / "versions/1.20.1-forge-47.4.13/1.20.1-forge-47.4.13.json");
    Result<ChildProcess> r = launch_game(f.ctx, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Нет 1.20.1-forge-47.4.13.json");
  }
  // No main class: the natives are already rebuilt, nothing else is written, nothing starts.
  {
    PackFixture f;
    // A number is treated as no main class at all, and the parent's valid one is not used in its
    // place.
    f.write_profile({{"inheritsFrom", "1.20.1"}, {"mainClass", 1}});
    write_file(f.natives / "stale.so", "x");
    Result<ChildProcess> r = launch_game(f.ctx, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Нет mainClass");
    // Fixes the order of steps: the natives are rebuilt before the main class is looked at, and
    // options.txt is written only after that.
    EXPECT_FALSE(fs::exists(f.natives / "stale.so"));
    EXPECT_TRUE(fs::exists(f.natives / "liblwjgl.so"));
    EXPECT_FALSE(fs::exists(f.ctx.instance_dir / "options.txt"));
    EXPECT_TRUE(recorded_args(f.t.path()).empty());
  }
  // Signed in without the agent: nothing touched, nothing started.
  {
    PackFixture f;
    // A token with no agent jar in the services is refused, and this happens before the natives
    // are rebuilt.
    f.ctx.access_token = "tok";
    write_file(f.natives / "stale.so", "x");
    Result<ChildProcess> r = launch_game(f.ctx, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "authlib-injector не подготовлен. Попробуй ещё раз.");
    EXPECT_TRUE(fs::exists(f.natives / "stale.so"));
    EXPECT_FALSE(fs::exists(f.ctx.instance_dir / "options.txt"));
    EXPECT_FALSE(fs::exists(f.ctx.instance_dir / "logs"));
    EXPECT_TRUE(recorded_args(f.t.path()).empty());
  }
}

// Natives the disk cannot spare room or files for with the extraction's margins, more natives
// than any real game has, or a library that cannot be written: the launch ends with the sentence
// before the game starts, and no natives folder is left.
TEST(LaunchGame, NativesThatDoNotFitEndTheLaunchLeavingNothing) {
  struct Case {
    const char* name;
    std::function<void(PackFixture&, testing::FakeDisk&)> arrange;
    std::string sentence_start;
    // Zero means no limit. Otherwise it is the largest file, in bytes, that may be written during
    // the launch.
    uint64_t file_size_limit = 0;
  };
  // Space is counted in whole blocks: the 18-byte library takes 4096 bytes, so the margin plus
  // 4095 is one byte too few. In the last case the 8-byte limit stops the write of those 18 bytes
  // partway.
  const std::vector<Case> cases = {
      {"one byte short of the room",
       [](PackFixture&, testing::FakeDisk& disk) { disk.set_free(kExtractionMargin + 4096 - 1); },
       "Не хватает места на диске: распакованные библиотеки игры займут 18 Б, вместе с запасом "
       "нужно 64 МБ"},
      {"one byte short of the room in blocks of 64 KiB",
       [](PackFixture&, testing::FakeDisk& disk) {
         // With blocks of 64 KiB the same 18 bytes take 65536. The free space set here would pass
         // if 4096-byte blocks were assumed, so the disk's real block size has to be used.
         disk.set_block(65536);
         disk.set_free(kExtractionMargin + 65536 - 1);
       },
       "Не хватает места на диске: распакованные библиотеки игры займут 18 Б, вместе с запасом "
       "нужно 64 МБ"},
      {"one file short of the margin",
       [](PackFixture&, testing::FakeDisk& disk) {
         // There are plenty of bytes, but only as many files as the margin itself, so the one
         // library to unpack is one too many.
         disk.set_free(testing::FakeDisk::kPlenty, kExtractionEntryMargin);
       },
       "Не хватает места на диске: файлов в библиотеках игры — 1, а на диске можно создать ещё "
       "только 1024."},
      {"an entry inflating to 300 MiB",
       [](PackFixture& f, testing::FakeDisk&) { make_inflating_jar(f.lwjgl, uint64_t{300} << 20); },
       "Библиотеки игры (natives) слишком большие: 300 МБ, а допустимо не больше 256 МБ. Напиши "
       "администрации."},
      {"a write that fails", [](PackFixture&, testing::FakeDisk&) {},
       "Не удалось распаковать библиотеки игры", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackFixture f;
    testing::FakeDisk disk;
    c.arrange(f, disk);
    std::optional<testing::ScopedFileSizeLimit> limit;
    // Set only around the launch, since the fixture's own files are longer than 8 bytes and have
    // to be written first.
    if (c.file_size_limit > 0) limit.emplace(c.file_size_limit);
    Result<ChildProcess> r = launch_game(f.ctx, {});
    limit.reset();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind(c.sentence_start, 0), 0u) << r.error().message;
    // Here the folder itself is removed, unlike the refusal for a missing main class, which leaves
    // the rebuilt natives in place.
    EXPECT_FALSE(fs::exists(f.natives));
    EXPECT_FALSE(fs::exists(f.ctx.instance_dir / "options.txt"));
    EXPECT_TRUE(recorded_args(f.t.path()).empty());
  }
}

TEST(LaunchGame, AFailedStartStillUpdatedOptionsAndTruncatedTheLog) {
  PackFixture f;
  f.launch();  // the version check of this Java is remembered for its unchanged file
  write_file(f.ctx.instance_dir / "options.txt", "gamma:0.5\r\nfullscreen:true\r\nfov:70\r\n");
  write_file(f.ctx.instance_dir / "logs/launcher-launch.log", "the previous game's output\n");
  // Changing the mode leaves the content and the modification time alone, so the remembered
  // version check still holds and the failure comes from starting the game itself: exec without
  // execute permission gives error 13.
  ASSERT_EQ(::chmod(f.ctx.java_path.c_str(), 0644), 0);

  Result<ChildProcess> r = launch_game(f.ctx, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Не удалось запустить игру: нет права запускать программу");
  EXPECT_EQ(r.error().detail, f.ctx.java_path + ": Permission denied (os error 13)");
  // Only the "fullscreen" line is rewritten, and it now ends in a bare newline. The other lines
  // keep their order and their CRLF endings.
  EXPECT_EQ(read_file(f.ctx.instance_dir / "options.txt"),
            "gamma:0.5\r\nfullscreen:false\nfov:70\r\n");
  // The log is emptied before the start is attempted, so the previous game's output is gone even
  // though no new game ran.
  EXPECT_EQ(read_file(f.ctx.instance_dir / "logs/launcher-launch.log"), "");
}

TEST(LaunchGame, AnOptionsFilePastItsCapIsLeftAloneAndTheGameStarts) {
  PackFixture f;
  const fs::path options = f.ctx.instance_dir / "options.txt";
  // A sparse file has the full length but takes almost no disk space, so going far past the cap
  // costs little.
  testing::write_sparse_file(options, kOptionsTxtMaxBytes * 48);
  EXPECT_FALSE(f.launch().empty());
  // An unchanged size shows that the file was neither cut short nor replaced by a small new one.
  EXPECT_EQ(fs::file_size(options), kOptionsTxtMaxBytes * 48);
  EXPECT_NE(f.launcher_log().find("launch: options.txt not updated: " + options.string() +
                                  " holds more than"),
            std::string::npos);
}

// A game that prints 78 MB: its log keeps the start and the end within the bound, and says what
// it left out between them.
TEST(LaunchGame, TheLaunchLogKeepsTheStartAndTheEndOfALongOutput) {
  PackFixture f;
  const fs::path java = f.t / "loud/bin/java";
  write_file(java,
             "#!/bin/sh\n"
             "if [ \"$1\" = -version ]; then\n"
             "  echo 'openjdk version \"17.0.9\" 2023-10-17' >&2\n"
             "  exit 0\n"
             "fi\n"
             "seq 1 10000000\n"
             "echo 'the last words' >&2\n");
  ASSERT_EQ(::chmod(java.c_str(), 0755), 0);
  f.ctx.java_path = java.string();
  // Called directly because this script writes no record for launch() to return.
  Result<ChildProcess> child = launch_game(f.ctx, {});
  ASSERT_TRUE(child.ok()) << child.error().message;
  ASSERT_TRUE(child->wait().ok());
  wait_for_launch_log();

  uint64_t printed = std::string("the last words\n").size();
  // Adds up the bytes seq prints, one group per number of digits, with one more byte per number
  // for its newline: 9 × 2, then 90 × 3, and so on up to the single 10000000 with 9. With the 15
  // bytes of the last line, the total is 78,888,912.
  for (uint64_t digits = 1, from = 1; from <= 10000000; ++digits, from *= 10) {
    printed += (std::min<uint64_t>(from * 10 - 1, 10000000) - from + 1) * (digits + 1);
  }
  const std::string log = read_file(f.ctx.instance_dir / "logs/launcher-launch.log");
  EXPECT_LE(log.size(), uint64_t{64} << 20);  // the bound of one launch's output
  EXPECT_EQ(log.rfind("1\n2\n3\n", 0), 0u);
  // The size is tested first because the subtraction is unsigned and would wrap on a shorter log.
  // The expected ending is 24 bytes long, so it fits in the last 30.
  EXPECT_TRUE(log.size() > 30 &&
              log.substr(log.size() - 30).find("10000000\nthe last words\n") != std::string::npos);
  const size_t line = log.find("\n[лаунчер: здесь пропущено ");
  ASSERT_NE(line, std::string::npos);
  const size_t line_end = log.find(" байт вывода игры]\n", line);
  ASSERT_NE(line_end, std::string::npos);
  const uint64_t left_out = std::stoull(
      log.substr(line, line_end - line).substr(std::string("\n[лаунчер: здесь пропущено ").size()));
  // Takes the whole notice, including the newline in front of it, off the log's size. Sizes count
  // bytes, not letters, which matters because the Cyrillic text takes two bytes a letter.
  const uint64_t kept = log.size() - (line_end + std::string(" байт вывода игры]\n").size() - line);
  // Each printed byte is either kept or counted as left out. As at most 67,108,864 are kept, at
  // least 11,780,048 must be reported.
  EXPECT_EQ(kept + left_out, printed);
}

TEST(LaunchGame, ALaunchLogThatCannotBeOpenedLeavesTheGameOurStreams) {
  PackFixture f;
  const fs::path log = f.ctx.instance_dir / "logs/launcher-launch.log";
  // A folder cannot be opened for writing, so the log fails to open, yet the launch must go on and
  // the game must run.
  fs::create_directories(log);  // a folder
  EXPECT_FALSE(f.launch().empty());
  EXPECT_TRUE(fs::is_directory(log));

  // A link planted at the log's name is neither truncated through nor written to.
  fs::remove_all(log);
  const fs::path victim = f.t / "victim";
  write_file(victim, "the victim's bytes");
  fs::create_symlink(victim, log);
  EXPECT_FALSE(f.launch().empty());
  EXPECT_EQ(read_file(victim), "the victim's bytes");
  // The link itself must also survive: it is not deleted and replaced by a new log file.
  EXPECT_TRUE(fs::is_symlink(log));
  EXPECT_NE(f.launcher_log().find("launch: cannot open " + log.string()), std::string::npos);
}

// ---- Natives

TEST(Natives, OnlyLibrariesFlatAndABadJarStopsAtItsFailure) {
  TempDir t;
  const fs::path dir = t / "natives";
  ASSERT_TRUE(recreate_natives_folder(dir).ok());
  // The last part of the name and its extension decide, with case taken into account.
  // "libfive.so.1" has the extension ".1", and "x/.so" is a bare dot name with none, so both are
  // skipped.
  make_jar(t / "good.jar", {{"META-INF/", "", {}},
                            {"a/b/libone.so", "one", {}},
                            {"a/b/libone.so.sha1", "digest", {}},
                            {"mac/libtwo.dylib", "two", {}},
                            {"win\\three.dll", "three", {}},  // "\" is not "/" here
                            {"x/../four.dll", "four", {}},    // stays inside the jar
                            {"../evil.so", "evil", {}},
                            {"/rooted.so", "rooted", {}},
                            {"x/.so", "no extension", {}},
                            {"upper.SO", "wrong case", {}},
                            {"libfive.so.1", "versioned", {}},
                            {"late/libone.so", "one again", {}}});
  // Skipped entries are no failure: the jar counts as unpacked even though most of its entries
  // were passed over.
  ASSERT_TRUE(unpack_natives_jar(t / "good.jar", dir).ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"four.dll", "libone.so", "libtwo.dylib", "win\\three.dll"}));
  EXPECT_EQ(read_file(dir / "libone.so"), "one again");  // a later entry of the name wins
  EXPECT_FALSE(fs::exists(t / "evil.so"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "libtwo.dylib").c_str(), &st), 0);
  // The mask can be read only by setting a new one, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The mode follows from the mask alone: with a mask of 022 the library gets 0644, with no
  // execute bit.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // A CRC-32 mismatch stops that jar at the bad entry; the next jar is unpacked as usual.
  make_jar(t / "bad.jar",
           {{"first.so", "first", {}}, {"second.so", "CORRUPT-ME", {}}, {"third.so", "third", {}}},
           /*stored=*/true, {"CORRUPT-ME", "CORRUPT-US"});
  // Stored entries keep their text readable in the file, so it can be swapped for one of equal
  // length while the recorded CRC-32 stays the old one. Entries unpacked before the mismatch
  // remain, and those after it are never reached.
  Status bad = unpack_natives_jar(t / "bad.jar", dir);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(fs::exists(dir / "first.so"));
  EXPECT_FALSE(fs::exists(dir / "third.so"));
  make_jar(t / "after.jar", {{"after.so", "after", {}}});
  EXPECT_TRUE(unpack_natives_jar(t / "after.jar", dir).ok());
  EXPECT_TRUE(fs::exists(dir / "after.so"));

  // Not a ZIP archive: nothing unpacked. Recreating empties the folder.
  write_file(t / "plain.jar", "not a zip");
  EXPECT_FALSE(unpack_natives_jar(t / "plain.jar", dir).ok());
  ASSERT_TRUE(recreate_natives_folder(dir).ok());
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(Natives, AFolderThatCannotBeCreatedGivesTheSystemText) {
  TempDir t;
  write_file(t / "file", "a file where a folder is needed");
  // The parent path runs through a regular file, so creating the folder fails with ENOTDIR, number
  // 20, and the system's text is passed on unchanged.
  Status made = recreate_natives_folder(t / "file/natives/x");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace veltrin
