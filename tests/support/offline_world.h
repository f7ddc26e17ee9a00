// OfflineWorld: a complete local copy of every outside host that game provisioning talks to,
// served on loopback HTTPS with the test CA, so Java, the game's files, Forge and the
// authentication agent can be installed here with no internet.
//
// Each host is an HttpsFixture of its own, so a request sent to the wrong host fails and the
// request record can be counted per host:
//   meta               the version manifest "/mc/game/version_manifest_v2.json" (with decoys), the
//                      version document of 1.20.1 and its asset index "5"
//   client             the client jar (more than 8 MiB of pseudo-random bytes: the ranged path)
//   libraries          the library jars, ruled for Linux, macOS and Windows; the Linux natives jar
//                      holds a real "liblwjgl.so" beside its ".sha1" and "META-INF/" entries
//   resources          the asset objects at "/<hh>/<hash>" (120 names, two of them sharing a hash;
//                      or as many as `WorldOptions` asks for)
//   forge_maven        the Forge installer jar (our stand-in) and its ".sha1"
//   adoptium_api       "/v3/assets/latest/17/hotspot" for exactly the Linux x64 JRE query
//   adoptium_binaries  the Java 17 runtime archive (jlink image) the API links to
//   agent              the authentication agent jar (our stand-in, with a "Premain-Class")
// `builtin_values()` gives the built-in settings that point the launcher at these hosts.
//
// The Java stand-ins, the native library and the runtime archive are built once per build tree
// (tests/support/tests.cmake); everything else is made in memory when the world starts. The
// stand-ins are steered by control files that the helpers below write:
//   - the Forge installer, run as `java -jar forge-<M>-<F>-installer.jar --installClient <root>`,
//     refuses a root without "launcher_profiles.json", then writes the Forge library and the
//     profile "versions/<M>-forge-<F>/<M>-forge-<F>.json" (main class: the game stand-in), unless
//     `script_installer` chose a failure;
//   - the agent records its argument to "veltrin-world-agent.txt" in the working folder;
//   - the game records its arguments, command line, working folder, class path, library path,
//     the agent's argument and whether "liblwjgl.so" loaded, to "veltrin-world-game-record.json"
//     in its working folder (the instance), then exits, crashes or stays as `script_game` says;
//     unscripted (no control file) and with a display, it shows a small window naming the
//     player, the pack and its mods and runs until that window is closed (the demo); unscripted
//     without a display it exits with 0 at once.
//
// Threads: build, configure and read the world on one test thread; the hosts answer on their own
// workers. Failure switches may be flipped between requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/https_fixture.h"

namespace veltrin::testing {

enum class WorldHost {
  meta,
  client,
  libraries,
  resources,
  forge_maven,
  adoptium_api,
  adoptium_binaries,
  agent,
};

// One file the world serves.
struct WorldFile {
  std::string url;   // the full https address
  std::string path;  // its path on its host
  std::string sha1;
  std::string sha256;
  uint64_t size = 0;
};

struct WorldLibrary {
  std::string name;      // Maven coordinate
  std::string path;      // the artifact path below "libraries"
  nlohmann::json rules;  // its "rules" in the version document; null when none
  std::string os;        // the OS its rules name ("linux", "osx", "windows"), empty when none
  bool on_linux;         // whether its rules take it on Linux
  bool natives;          // a natives jar
  WorldFile file;
};

struct WorldAsset {
  std::string name;
  std::string hash;
  uint64_t size = 0;
};

// Scripted faults of the Java runtime as the Adoptium API and its binaries host present it.
enum class RuntimeFault {
  none,
  corrupt_archive,  // a truncated .tar.gz; the API's checksum and size match those bytes
  wrong_checksum,   // the right archive; the API names another SHA-256
  missing_link,     // the package has no "link"
  only_java11,      // a well-formed archive whose bin/java reports version 11.0.2
};

// Modes of the Forge installer stand-in (see tests/support/world/java/.../InstallerStandIn.java).
enum class InstallerMode {
  ok,           // writes the library and the profile, exit code 0
  no_profile,   // writes nothing, exit code 0
  certificate,  // a PKIX failure line on standard error, exit code 1
  signal,       // kills itself with SIGKILL
  long_output,  // 200 lines of 60 characters, then "installer gave up after long output" on
                // standard error, exit code 3
  cut_version,  // writes the library, then is killed at its first write of the profile, which
                // stays an empty file
  fail_after_version,  // writes the profile, then fails to fetch the library it lists: exit
                       // code 1, no library
};

// Where the world listens and how big it is. By default every host takes a free port and the
// shared test certificates; a stand-alone world that a configured build must find (the demo of
// scripts/run) puts its hosts on fixed ports and serves the certificate its clients trust. The
// default size is the small test world; a benchmark asks for the game's size.
struct WorldOptions {
  int first_port = 0;                // not 0: the hosts listen on first_port + 0..7, in the order
                                     // of WorldHost
  const CertFiles* certs = nullptr;  // null: process_test_certificates()
  // 0: the 120 test names. Otherwise this many asset objects (all distinct), sized like the
  // game's (mostly small textures and sounds, a tail of larger sounds, a few music tracks) and
  // scaled to about `asset_bytes` in all.
  size_t asset_count = 0;
  uint64_t asset_bytes = 0;
};

// What the game stand-in does after writing its record.
struct GameScript {
  int exit_code = 0;
  int stay_ms = 0;     // stay alive this long first
  bool crash = false;  // write a crash report and exit with `exit_code` (255 when 0)
};

class OfflineWorld {
 public:
  static constexpr std::string_view kMinecraftVersion = "1.20.1";
  static constexpr std::string_view kForgeVersion = "47.4.13";
  static constexpr std::string_view kForgeVersionId = "1.20.1-forge-47.4.13";
  static constexpr std::string_view kAssetIndexId = "5";
  static constexpr std::string_view kNativeLibrary = "liblwjgl.so";
  static constexpr std::string_view kRuntimeTopFolder = "jdk-17-world-jre";
  // The exact query the Adoptium API answers; any other gets status 400.
  static constexpr std::string_view kAdoptiumQuery =
      "architecture=x64&image_type=jre&os=linux&vendor=eclipse";

  // Control and record files of the stand-ins.
  static constexpr std::string_view kInstallerControlFile = "veltrin-world-installer.txt";
  static constexpr std::string_view kInstallerRunFile = "veltrin-world-installer-run.json";
  static constexpr std::string_view kGameControlFile = "veltrin-world-game.json";
  static constexpr std::string_view kGameRecordFile = "veltrin-world-game-record.json";
  static constexpr std::string_view kAgentRecordFile = "veltrin-world-agent.txt";

  // `scratch` is a folder the world may write to (it builds the Java 11 archive there on demand).
  explicit OfflineWorld(std::filesystem::path scratch);
  OfflineWorld(std::filesystem::path scratch, const WorldOptions& options);
  ~OfflineWorld();
  OfflineWorld(const OfflineWorld&) = delete;
  OfflineWorld& operator=(const OfflineWorld&) = delete;

  // The built-in settings for `override_builtin_for_tests`: version_manifest_host,
  // resources_host, forge_maven_host, adoptium_api_host ("127.0.0.1:PORT"), agent_url,
  // agent_sha256, forge_installer_sha256 (the stand-in's digest; set it to "" to make the
  // launcher check the ".sha1" companion instead), ca_file and tar ("/usr/bin/tar").
  nlohmann::json builtin_values() const;
  std::filesystem::path ca_file() const;

  // The documents as served.
  const nlohmann::json& manifest() const { return manifest_; }
  const nlohmann::json& version_document() const { return version_document_; }
  const nlohmann::json& asset_index() const { return asset_index_; }
  const nlohmann::json& adoptium_answer() const { return adoptium_answer_; }  // without faults

  const WorldFile& manifest_file() const { return manifest_file_; }
  const WorldFile& version_file() const { return version_file_; }
  const WorldFile& asset_index_file() const { return asset_index_file_; }
  const WorldFile& client_jar() const { return client_jar_; }
  const WorldFile& forge_installer() const { return forge_installer_; }
  const WorldFile& agent() const { return agent_; }
  const WorldFile& runtime_archive() const { return runtime_; }
  const std::vector<WorldLibrary>& libraries() const { return libraries_; }
  // Every name of the asset index, in name order; two of them share one hash.
  const std::vector<WorldAsset>& assets() const { return assets_; }
  size_t unique_asset_objects() const;
  // The bytes of the native library inside the Linux natives jar.
  const std::string& native_library() const { return native_library_; }

  // Failure switches.
  void set_runtime_fault(RuntimeFault fault);
  // The ".sha1" companion names another digest (the installer itself is unchanged).
  void set_forge_sha1_wrong(bool wrong);

  HttpsFixture& host(WorldHost which);
  static std::string_view host_name(WorldHost which);  // "meta", "client", ...
  // Requests per host name since the start or the last `clear_requests`; every host is listed.
  std::map<std::string, size_t> request_counts() const;
  size_t total_requests() const;
  // Every request of every host as "host METHOD path[?query]", in host order.
  std::vector<std::string> request_lines() const;
  void clear_requests();

  // Build-tree files.
  static std::filesystem::path build_dir();
  static std::filesystem::path java();  // the JDK 17's java, which built the stand-ins
  static std::filesystem::path installer_jar();
  static std::filesystem::path agent_jar();
  static std::filesystem::path game_jar();
  static std::filesystem::path runtime_archive_path();

  // Stand-in control files and records.
  static void script_installer(const std::filesystem::path& game_root, InstallerMode mode);
  static void script_game(const std::filesystem::path& instance, const GameScript& script);
  // The game's record; null when there is none (the game did not run).
  static nlohmann::json game_record(const std::filesystem::path& instance);
  static std::optional<std::string> agent_argument(const std::filesystem::path& instance);
  // The installer's run record ({"args", "working_dir", "java_home", "mode"}); null when none.
  static nlohmann::json installer_run(const std::filesystem::path& game_root);

 private:
  struct Hosts;
  WorldFile serve(WorldHost where, const std::string& path, std::string content,
                  const std::string& content_type = "application/octet-stream");
  void build_assets();
  void build_many_assets();
  void build_libraries();
  void build_version_documents();
  void build_forge_and_agent();
  void build_runtime();
  void apply_runtime();

  std::filesystem::path scratch_;
  WorldOptions options_;
  std::unique_ptr<Hosts> hosts_;
  nlohmann::json manifest_, version_document_, asset_index_, adoptium_answer_;
  WorldFile manifest_file_, version_file_, asset_index_file_, client_jar_, forge_installer_, agent_,
      runtime_;
  std::vector<WorldLibrary> libraries_;
  std::vector<WorldAsset> assets_;
  std::string native_library_;
  std::shared_ptr<const std::string> runtime_bytes_;
  RuntimeFault runtime_fault_ = RuntimeFault::none;
};

}  // namespace veltrin::testing
