// Launch overhead: the time `launch_game` takes from its call to the game process started, on a
// ready pack with 120 libraries and two natives jars (four native libraries of 256 KiB each),
// beside the JVM's own start-up time to its first output line on the same machine. The game is
// the offline world's game stand-in on the machine's Java 17; each launched game is killed at
// once. The first launch (which also runs `java -version` once) is shown apart.
//
// Usage: launch_bench [RUNS]   (default 20; needs /usr/lib/jvm/java-17-openjdk-amd64)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "launch/launch_game.h"
#include "platform/process.h"
#include "support/offline_world.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using veltrin::json;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kJava = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";
// Both halves of the comparison run this class: the Forge profile names it as its main class, and
// `jvm_first_line_ms` starts it directly.
constexpr const char* kGameMain = "veltrin.world.game.GameStandIn";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
  double min, median, max;
};

// Takes a copy, so sorting leaves the caller's samples in run order. `v` must not be empty. With
// an even count the median is the upper of the two middle values: for 20 samples it is index 10,
// the 11th smallest.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// The parent folders come first because an ofstream does not create them. The temporary stream is
// closed at the end of its statement, so the bytes are on file before a caller goes on to use the
// path.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The same seed gives the same bytes on every run. The mask keeps values 0 to 63, so two of each
// byte's eight bits are zero and deflate has something to remove.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0x3F);  // compressible, like machine code
  return s;
}

// A natives jar of Python's zipfile: `count` libraries "<stem><i>.so" plus their ".sha1".
void make_natives_jar(const fs::path& jar, const fs::path& scratch, const std::string& stem,
                      int count) {
  // With `-c`, Python sees the first extra argument as `sys.argv[1]`, so the jar path must come
  // before the library paths appended below.
  std::vector<std::string> args = {
      "-c",
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('META-INF/MANIFEST.MF', 'Manifest-Version: 1.0\\n')\n"
      "    for src in sys.argv[2:]:\n"
      "        name = 'linux/x64/org/lwjgl/' + src.rsplit('/', 1)[1]\n"
      "        z.write(src, name)\n"
      "        z.writestr(name + '.sha1', 'digest\\n')\n",
      jar.string()};
  // The seed mixes index and stem length so that the four libraries differ: "liblwjgl" gives 8 and
  // 15, "libglfw" gives 7 and 14.
  for (int i = 0; i < count; ++i) {
    fs::path lib = scratch / (stem + std::to_string(i) + ".so");
    write_bytes(lib, random_bytes(256 * 1024, static_cast<unsigned>(i * 7 + stem.size())));
    args.push_back(lib.string());
  }
  fs::create_directories(jar.parent_path());
  auto run = veltrin::run_and_capture("/usr/bin/python3", args);
  if (!run || run->exit_status != 0) {
    std::fprintf(stderr, "python3 failed\n");
    std::exit(1);
  }
}

// Time from the start of the JVM to the first line it writes.
double jvm_first_line_ms(const fs::path& game_jar, const fs::path& workdir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  // Started before the process is created, as in `launch_once`, so the cost of starting the child
  // is counted on both sides.
  const Clock::time_point start = Clock::now();
  auto child = veltrin::start_process(
      {kJava.string(),
       {"-Xms1G", "-Xmx1G", "-XX:+UseG1GC", "-cp", game_jar.string(), kGameMain},
       workdir},
      fds[1], false);
  ::close(fds[1]);
  // The parent's write end is closed by now; while it stayed open, the read below would never see
  // end of file if the child exited without printing a newline.
  if (!child) std::exit(1);
  char c;
  // One byte at a time, so the loop ends at the newline itself; end of file or a read error ends
  // it too.
  while (::read(fds[0], &c, 1) == 1 && c != '\n') {
  }
  // Read before the kill and the wait, which would otherwise add the child's shutdown to the
  // figure.
  const double ms = ms_since(start);
  ::close(fds[0]);
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  // `atoi` returns 0 for text that is not a number, so such an argument ends here with the usage
  // line.
  if (runs < 1 || !fs::is_regular_file(kJava)) {
    std::fprintf(stderr, "usage: launch_bench [RUNS]; needs %s\n", kJava.c_str());
    return 2;
  }
  veltrin::testing::TempDir t;
  // Set before anything is launched, so whatever is looked up through HOME lands in the temporary
  // folder.
  setenv("HOME", (t / "home").c_str(), 1);
  const fs::path root = t / "root";
  const fs::path game_jar = veltrin::testing::OfflineWorld::game_jar();

  // The pack: 118 plain libraries, two natives jars, Forge's jar (the game stand-in).
  json libraries = json::array();
  // Name and path must agree in the Maven layout: i = 7 gives "com.example.bench:lib7:1.7" and
  // com/example/bench/lib7/1.7/lib7-1.7.jar.
  for (int i = 0; i < 118; ++i) {
    const std::string v = "1." + std::to_string(i);
    libraries.push_back({{"name", "com.example.bench:lib" + std::to_string(i) + ":" + v}});
    write_bytes(root / "libraries/com/example/bench" / ("lib" + std::to_string(i)) / v /
                    ("lib" + std::to_string(i) + "-" + v + ".jar"),
                "PK placeholder");
  }
  const fs::path lwjgl = root / "libraries/org/lwjgl";
  make_natives_jar(lwjgl / "lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar", t / "so", "liblwjgl", 2);
  make_natives_jar(lwjgl / "lwjgl-glfw/3.3.1/lwjgl-glfw-3.3.1-natives-linux.jar", t / "so",
                   "libglfw", 2);
  libraries.push_back({{"name", "org.lwjgl:lwjgl:3.3.1:natives-linux"}});
  libraries.push_back({{"name", "org.lwjgl:lwjgl-glfw:3.3.1:natives-linux"}});
  json game_version = {
      {"mainClass", "net.minecraft.client.main.Main"},
      {"assetIndex", {{"id", "5"}}},
      {"libraries", libraries},
      {"arguments",
       {{"game",
         {"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
          "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex",
          "${assets_index_name}", "--uuid", "${auth_uuid}", "--accessToken",
          "${auth_access_token}"}},
        {"jvm", {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"}}}}};
  write_bytes(root / "versions/1.20.1/1.20.1.json", game_version.dump());
  fs::path forge = root / "libraries/net/minecraftforge/forge/1.20.1-47.4.13";
  fs::create_directories(forge);
  fs::copy_file(game_jar, forge / "forge-1.20.1-47.4.13-universal.jar",
                fs::copy_options::overwrite_existing);
  // `inheritsFrom` points at the version document written above, and the library's fourth part,
  // "universal", matches the suffix of the jar just copied.
  json profile = {{"inheritsFrom", "1.20.1"},
                  {"mainClass", kGameMain},
                  {"libraries", {{{"name", "net.minecraftforge:forge:1.20.1-47.4.13:universal"}}}},
                  {"arguments", {{"game", {"--launchTarget", "forgeclient"}}}}};
  write_bytes(root / "versions/1.20.1-forge-47.4.13/1.20.1-forge-47.4.13.json", profile.dump());
  write_bytes(root / "assets/indexes/5.json", "{}");

  veltrin::PackContext ctx;
  ctx.minecraft_version = "1.20.1";
  ctx.forge_version = "47.4.13";
  ctx.game_root = root;
  ctx.instance_dir = t / "instance";
  ctx.cache_dir = t / "cache";
  ctx.java_path = kJava.string();
  ctx.username = "Bench";
  ctx.ram_gb = 1;
  fs::create_directories(ctx.instance_dir);

  // Stops the clock before killing the game, then waits for it to end so that it does not run on
  // into the next measurement.
  auto launch_once = [&]() {
    const Clock::time_point start = Clock::now();
    auto game = veltrin::launch_game(ctx, {});
    const double ms = ms_since(start);
    if (!game) {
      std::fprintf(stderr, "launch failed: %s\n", game.error().message.c_str());
      std::exit(1);
    }
    ::kill(game->pid(), SIGKILL);
    (void)game->wait();
    return ms;
  };
  // Kept out of `ours`, so its one-time work does not shift the median or the maximum.
  const double first = launch_once();
  std::vector<double> ours, jvm;
  for (int i = 0; i < runs; ++i) {  // alternate, so both see the same load
    ours.push_back(launch_once());
    jvm.push_back(jvm_first_line_ms(game_jar, ctx.instance_dir));
  }
  const Stats o = stats(ours), j = stats(jvm);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf(
      "launch_game to process started (120 libraries, 2 natives jars): first %.2f ms; "
      "min/median/max %.2f / %.2f / %.2f ms over %d\n",
      first, o.min, o.median, o.max, runs);
  std::printf("JVM start to first output line: min/median/max %.1f / %.1f / %.1f ms over %d\n",
              j.min, j.median, j.max, runs);
  // The share divides the two medians: 20 ms against 400 ms would print 0.050, within the goal.
  // The goal is only printed; missing it does not change the exit status.
  std::printf(
      "launcher share: %.3f of the JVM's start-up (goal < 0.1); load average %.2f %.2f "
      "%.2f\n",
      o.median / j.median, load[0], load[1], load[2]);
  return 0;
}
