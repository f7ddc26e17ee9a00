/*
 * Stands in for the public services a game launcher downloads from, with one local HTTPS server
 * per role, all linked by URL and digest. The constructor starts the servers first, because
 * documents quote their ports, then publishes from the leaves up: assets and libraries before the
 * version document that names them, and that before the manifest. Most content goes through
 * `serve`, which publishes bytes and returns their path, URL, digests and size for later documents
 * to quote. Setters swap the runtime or installer digest replies while the servers run. The static
 * helpers at the end write control files and read back record files in a game folder.
 */
#include "support/offline_world.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"
#include "security/digest.h"
#include "support/zip_writer.h"

namespace veltrin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The order matters twice: fixed ports are handed out along this list, and `request_lines` groups
// its output by it. A role left out here gets no server, and `host` then throws from `at`.
constexpr WorldHost kAllHosts[] = {
    WorldHost::meta,
    WorldHost::client,
    WorldHost::libraries,
    WorldHost::resources,
    WorldHost::forge_maven,
    WorldHost::adoptium_api,
    WorldHost::adoptium_binaries,
    WorldHost::agent,
};

// EVP_Digest reports the real length in `len`, and just that part of the buffer is encoded: SHA-1
// fills 20 bytes, which give 40 hex characters.
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}
std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }

// Binary mode keeps the bytes as they are on disk, which the digests rely on. An empty file gives
// an empty string; one that cannot be opened throws.
std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("offline world: cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The parent folder must exist, so callers create it first.
void write_whole(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("offline world: cannot write " + p.string());
}

// Deterministic pseudo-random bytes (splitmix64), so digests stay the same from run to run.
std::string pseudo_random_bytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed;
  // Each turn yields eight bytes, lowest byte first whatever the machine's byte order, and the
  // inner bound cuts the last word: for n = 12 the second turn writes 4 bytes. A shorter result is
  // thus a prefix of a longer one with the same seed.
  for (size_t i = 0; i < n; i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<char>(z >> (8 * b));
  }
  return out;
}

const std::string kManifestText =
    "Manifest-Version: 1.0\r\nCreated-By: veltrin offline world\r\n\r\n";

// An empty name or arch leaves its key out instead of writing an empty string: `os_rule("allow",
// "", "x86")` gives {"action": "allow", "os": {"arch": "x86"}}, a rule on the architecture alone.
json os_rule(const std::string& action, const std::string& os_name, const std::string& arch = {}) {
  json os = json::object();
  if (!os_name.empty()) os["name"] = os_name;
  if (!arch.empty()) os["arch"] = arch;
  return {{"action", action}, {"os", os}};
}

// A missing file and text that does not parse both give null. Parsing runs with exceptions off, so
// a file caught half written does not throw, and callers may simply try again.
json read_json_or_null(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream s;
  s << in.rdbuf();
  json v = json::parse(s.str(), nullptr, false);
  return v.is_discarded() ? json(nullptr) : v;
}

}  // namespace

// The fixtures are held by pointer because HttpsFixture cannot be copied, and the map never has to
// move one.
struct OfflineWorld::Hosts {
  std::map<WorldHost, std::unique_ptr<HttpsFixture>> by_role;
};

OfflineWorld::OfflineWorld(fs::path scratch) : OfflineWorld(std::move(scratch), WorldOptions{}) {}

OfflineWorld::OfflineWorld(fs::path scratch, const WorldOptions& options)
    : scratch_(std::move(scratch)), options_(options), hosts_(std::make_unique<Hosts>()) {
  fs::create_directories(scratch_);
  int next_port = options.first_port;
  for (WorldHost h : kAllHosts) {
    HttpsFixture::Options fixture;
    fixture.certs = options.certs;
    // A `first_port` of 0 leaves every fixture on port 0, so each takes a free one. Otherwise the
    // ports run on from it: with 9000, meta gets 9000, client 9001 and agent, the last, 9007.
    if (next_port != 0) fixture.port = next_port++;
    hosts_->by_role[h] = std::make_unique<HttpsFixture>(fixture);
  }
  // Keep this order: the version document reads `assets_`, `asset_index_file_` and `libraries_`,
  // and its digest covers whatever they hold at that moment. Built earlier, it would quote empty
  // URLs and digests.
  build_assets();
  build_libraries();
  build_version_documents();
  build_forge_and_agent();
  build_runtime();
}

// Defaulted below the definition of Hosts, since destroying a std::unique_ptr needs the complete
// type.
OfflineWorld::~OfflineWorld() = default;

HttpsFixture& OfflineWorld::host(WorldHost which) { return *hosts_->by_role.at(which); }

std::string_view OfflineWorld::host_name(WorldHost which) {
  switch (which) {
    case WorldHost::meta:
      return "meta";
    case WorldHost::client:
      return "client";
    case WorldHost::libraries:
      return "libraries";
    case WorldHost::resources:
      return "resources";
    case WorldHost::forge_maven:
      return "forge_maven";
    case WorldHost::adoptium_api:
      return "adoptium_api";
    case WorldHost::adoptium_binaries:
      return "adoptium_binaries";
    case WorldHost::agent:
      return "agent";
  }
  return "?";
}

// The digests and size are taken before `content` is moved into the fixture, so the returned
// record describes exactly the bytes served. The URL holds the server's port, so it holds good for
// this world alone.
WorldFile OfflineWorld::serve(WorldHost where, const std::string& path, std::string content,
                              const std::string& content_type) {
  WorldFile f;
  f.path = path;
  f.url = host(where).url(path);
  f.sha1 = sha1_hex(content);
  f.sha256 = sha256_hex(content);
  f.size = content.size();
  host(where).serve_file(path, std::move(content), content_type);
  return f;
}

namespace {

// `count` distinct asset objects sized like the game's: a little over half small textures,
// models and language files (~4 KB), most of the rest sounds (~80 KB), a few music tracks (~4 MB);
// scaled to about `total` bytes. Deterministic, so digests stay the same from run to run.
std::vector<std::pair<std::string, std::string>> game_sized_assets(size_t count, uint64_t total) {
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> pick(0.0, 1.0);
  // The first parameter is the logarithm of the median size: e^8.3 is about 4,000 bytes, e^11.3
  // about 81,000 and e^15.2 about 4 million. The second sets the spread around it.
  std::lognormal_distribution<double> small(8.3, 1.0), sound(11.3, 0.8), music(15.2, 0.5);
  struct Shape {
    std::string name;
    double size;
  };
  std::vector<Shape> shapes;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    // One draw picks the kind: 55% small files, the next 41% sounds, the last 4% music. The index
    // is part of each name, so names never repeat.
    const double r = pick(rng);
    const std::string n = std::to_string(i);
    Shape s;
    if (r < 0.55) {
      s = {i % 3 == 0 ? "minecraft/lang/lang_" + n + ".json"
                      : "minecraft/textures/block/block_" + n + ".png",
           small(rng)};
    } else if (r < 0.96) {
      s = {"minecraft/sounds/ambient/sound_" + n + ".ogg", sound(rng)};
    } else {
      s = {"minecraft/sounds/music/game/track_" + n + ".ogg", music(rng)};
    }
    s.size = std::max(64.0, s.size);
    sum += s.size;
    shapes.push_back(std::move(s));
  }
  // Brings the drawn sizes to the wanted sum: if they add up to 200 MB and `total` is 100 MB, the
  // scale is 0.5 and an 80 KB sound becomes 40 KB. The 64-byte floor is applied again after
  // scaling, so a small `total` can be exceeded: 1000 assets take at least 64,000 bytes. The sum
  // is 0 only when `count` is 0.
  const double scale = sum > 0 ? static_cast<double>(total) / sum : 1.0;
  std::vector<std::pair<std::string, std::string>> named;
  named.reserve(count);
  for (size_t i = 0; i < shapes.size(); ++i) {
    const auto size = static_cast<size_t>(std::max(64.0, shapes[i].size * scale));
    // Random bytes, like the real (already compressed) sounds and textures.
    named.emplace_back(std::move(shapes[i].name), pseudo_random_bytes(size, 500000 + i));
  }
  return named;
}

}  // namespace

void OfflineWorld::build_assets() {
  // 120 names, in the kinds the game uses; "dup/a.ogg" and "dup/b.ogg" share their bytes. A world
  // of the game's size has its own set.
  std::vector<std::pair<std::string, std::string>> named;
  // `asset_count` chooses between the two sets. When it is above 0, the loop and the shared pair
  // below are both skipped.
  if (options_.asset_count > 0) {
    named = game_sized_assets(options_.asset_count, options_.asset_bytes);
  }
  for (int i = 0; i < 118 && options_.asset_count == 0; ++i) {
    std::string name;
    if (i < 60) {
      name = "minecraft/sounds/ambient/cave/cave" + std::to_string(i + 1) + ".ogg";
    } else if (i < 100) {
      name = "minecraft/lang/world_" + std::to_string(i) + ".json";
    } else {
      name = "icons/icon_" + std::to_string(i) + ".png";
    }
    // The name at the start keeps the contents distinct even where sizes are small. The random
    // part runs from 16 bytes up and wraps at 2000: i = 54 gives 16 + 1998 = 2014, i = 55 gives 16
    // + 35 = 51.
    std::string data = "asset " + name + "\n" +
                       pseudo_random_bytes(16 + (static_cast<size_t>(i) * 37) % 2000,
                                           1000 + static_cast<uint64_t>(i));
    named.emplace_back(name, std::move(data));
  }
  if (options_.asset_count == 0) {
    const std::string shared = "one sound under two names\n" + pseudo_random_bytes(300, 77);
    named.emplace_back("minecraft/sounds/dup/a.ogg", shared);
    named.emplace_back("minecraft/sounds/dup/b.ogg", shared);
  }
  // Puts `assets_` in name order, whatever order the names were made in.
  std::sort(named.begin(), named.end());

  json objects = json::object();
  std::map<std::string, bool> served;
  for (auto& [name, data] : named) {
    WorldAsset a{name, sha1_hex(data), data.size()};
    objects[name] = {{"hash", a.hash}, {"size", a.size}};
    // Objects are addressed by digest, so equal bytes are published once while each name still
    // gets its index entry: the small set has 120 names but 119 objects. An object whose hash
    // starts with "ab" is found under "/ab/". `data` may be moved away here because its hash and
    // size were already taken into `a`.
    if (!served[a.hash]) {
      served[a.hash] = true;
      serve(WorldHost::resources, "/" + a.hash.substr(0, 2) + "/" + a.hash, std::move(data));
    }
    assets_.push_back(std::move(a));
  }
  asset_index_ = {{"objects", objects}};
  // The path's digest and the served bytes must come from this one string; a change to
  // `asset_index_` after this point would no longer match what is served.
  const std::string text = asset_index_.dump();
  asset_index_file_ =
      serve(WorldHost::meta,
            "/v1/packages/" + sha1_hex(text) + "/" + std::string(kAssetIndexId) + ".json", text,
            "application/json");
}

// Counts distinct digests, which is the number of objects a full download has to fetch. The sort
// is needed because std::unique drops only neighbouring equals.
size_t OfflineWorld::unique_asset_objects() const {
  std::vector<std::string> hashes;
  for (const auto& a : assets_) hashes.push_back(a.hash);
  std::sort(hashes.begin(), hashes.end());
  return static_cast<size_t>(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
}

void OfflineWorld::build_libraries() {
  // Throws when the build folder lacks the library. These real bytes go into the Linux natives
  // jar, while the other systems get random filler.
  native_library_ = read_whole(build_dir() / std::string(kNativeLibrary));
  struct Spec {
    std::string name;
    json rules;  // null: none
    // The system named in the rules, even when the rule shuts it out: lwjgl_util has "osx" here
    // and `on_linux` true. Use `on_linux`, not this field, to tell whether Linux takes the
    // library.
    std::string os;
    bool on_linux;
    std::vector<std::pair<std::string, std::string>> natives;  // entry path → bytes
  };
  // Puts a digest file next to each native, its text being the SHA-1 in hex and a newline. The
  // digest is taken in a statement of its own before `bytes` is moved.
  auto natives_of = [](const std::string& folder, const std::string& file, std::string bytes) {
    std::vector<std::pair<std::string, std::string>> e;
    e.emplace_back(folder + file + ".sha1", sha1_hex(bytes) + "\n");
    e.emplace_back(folder + file, std::move(bytes));
    return e;
  };
  const json allow = {{"action", "allow"}};
  // The table covers three forms of rules: none at all, allow for one system, and allow for
  // everyone followed by disallow for one. The two macOS natives carry the same rule, so only the
  // classifier and the folder inside the jar tell them apart; the 32-bit Windows one adds an arch.
  std::vector<Spec> specs = {
      {"com.mojang:logging:1.1.1", nullptr, "", true, {}},
      {"org.lwjgl:lwjgl:3.3.1", nullptr, "", true, {}},
      {"org.lwjgl:lwjgl:3.3.1:natives-linux", json::array({os_rule("allow", "linux")}), "linux",
       true, natives_of("linux/x64/org/lwjgl/", std::string(kNativeLibrary), native_library_)},
      {"org.lwjgl:lwjgl:3.3.1:natives-macos", json::array({os_rule("allow", "osx")}), "osx", false,
       natives_of("macos/x64/org/lwjgl/", "liblwjgl.dylib", pseudo_random_bytes(900, 11))},
      {"org.lwjgl:lwjgl:3.3.1:natives-macos-arm64", json::array({os_rule("allow", "osx")}), "osx",
       false, natives_of("macos/arm64/org/lwjgl/", "liblwjgl.dylib", pseudo_random_bytes(900, 12))},
      {"org.lwjgl:lwjgl:3.3.1:natives-windows", json::array({os_rule("allow", "windows")}),
       "windows", false,
       natives_of("windows/x64/org/lwjgl/", "lwjgl.dll", pseudo_random_bytes(900, 13))},
      {"org.lwjgl:lwjgl:3.3.1:natives-windows-x86",
       json::array({os_rule("allow", "windows", "x86")}), "windows", false,
       natives_of("windows/x86/org/lwjgl/", "lwjgl32.dll", pseudo_random_bytes(900, 14))},
      {"ca.weblite:java-objc-bridge:1.1", json::array({os_rule("allow", "osx")}), "osx", false, {}},
      {"org.lwjgl.lwjgl:lwjgl_util:2.9.4-nightly-20150209",
       json::array({allow, os_rule("disallow", "osx")}),
       "osx",
       true,
       {}},
      {"com.mojang:text2speech:1.16.7",
       json::array({allow, os_rule("disallow", "windows")}),
       "windows",
       true,
       {}},
  };
  for (auto& s : specs) {
    // group:artifact:version[:classifier] → group/as/path/artifact/version/artifact-version[-c].jar
    std::vector<std::string> parts;
    // For example, "org.lwjgl:lwjgl:3.3.1:natives-linux" becomes
    // "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar". Dots turn into slashes in the group
    // only, so the version keeps its own. Each name needs at least three parts, because `parts[2]`
    // is read without a check.
    std::stringstream in(s.name);
    for (std::string p; std::getline(in, p, ':');) parts.push_back(p);
    std::string group = parts[0];
    std::replace(group.begin(), group.end(), '.', '/');
    std::string file =
        parts[1] + "-" + parts[2] + (parts.size() > 3 ? "-" + parts[3] : "") + ".jar";
    std::string path = group + "/" + parts[1] + "/" + parts[2] + "/" + file;

    std::vector<std::pair<std::string, std::string>> entries = {
        {"META-INF/", ""}, {"META-INF/MANIFEST.MF", kManifestText}};
    if (s.natives.empty()) {
      entries.emplace_back(parts[1] + ".txt", "offline world library " + s.name + "\n");
    } else {
      for (auto& e : s.natives) entries.push_back(std::move(e));
    }
    // `s.natives` can still be asked whether it is empty: the loop above moved the strings out of
    // its elements but left the elements in place. The trailing {} is the file record, filled by
    // the next line.
    WorldLibrary lib{s.name, path, s.rules, s.os, s.on_linux, !s.natives.empty(), {}};
    lib.file = serve(WorldHost::libraries, "/" + path, stored_zip(entries));
    libraries_.push_back(std::move(lib));
  }
}

void OfflineWorld::build_version_documents() {
  const std::string v(kMinecraftVersion);
  // The path names the jar's digest, as the real host's does.
  std::string client = pseudo_random_bytes(9 * 1024 * 1024 + 12345, 20230612);
  // Must stay a statement of its own: inside the `serve` call, the digest could be computed after
  // `client` was moved from, since the order of arguments is not fixed.
  const std::string client_path = "/v1/objects/" + sha1_hex(client) + "/client.jar";
  client_jar_ = serve(WorldHost::client, client_path, std::move(client));

  json libraries = json::array();
  for (const auto& lib : libraries_) {
    json entry = {{"name", lib.name},
                  {"downloads",
                   {{"artifact",
                     {{"path", lib.path},
                      {"sha1", lib.file.sha1},
                      {"size", lib.file.size},
                      {"url", lib.file.url}}}}}};
    // A library without rules gets no "rules" key at all, rather than a null one.
    if (!lib.rules.is_null()) entry["rules"] = lib.rules;
    libraries.push_back(std::move(entry));
  }
  // `value` may be a single string or an array, and both forms are used here on purpose of
  // coverage: "--demo" is a string, the resolution arguments are an array of four. The JVM
  // arguments below mix the two forms as well.
  auto feature = [](const std::string& name, json value) {
    return json{{"rules", json::array({{{"action", "allow"}, {"features", {{name, true}}}}})},
                {"value", std::move(value)}};
  };
  json game =
      json::array({"--username",    "${auth_player_name}",  "--version",   "${version_name}",
                   "--gameDir",     "${game_directory}",    "--assetsDir", "${assets_root}",
                   "--assetIndex",  "${assets_index_name}", "--uuid",      "${auth_uuid}",
                   "--accessToken", "${auth_access_token}", "--clientId",  "${clientid}",
                   "--xuid",        "${auth_xuid}",         "--userType",  "${user_type}",
                   "--versionType", "${version_type}"});
  game.push_back(feature("is_demo_user", "--demo"));
  game.push_back(feature("has_custom_resolution",
                         {"--width", "${resolution_width}", "--height", "${resolution_height}"}));
  game.push_back(feature("has_quick_plays_support", {"--quickPlayPath", "${quickPlayPath}"}));
  json jvm = json::array();
  jvm.push_back({{"rules", json::array({os_rule("allow", "osx")})},
                 {"value", json::array({"-XstartOnFirstThread"})}});
  jvm.push_back({{"rules", json::array({os_rule("allow", "windows")})},
                 {"value",
                  "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_"
                  "minecraft.exe.heapdump"}});
  jvm.push_back({{"rules", json::array({os_rule("allow", "linux")})},
                 {"value", json::array({"-Dveltrin.world.os=linux"})}});
  jvm.push_back({{"rules", json::array({os_rule("allow", "", "x86")})}, {"value", "-Xss1M"}});
  for (const char* a :
       {"-Djava.library.path=${natives_directory}", "-Djna.tmpdir=${natives_directory}",
        "-Dorg.lwjgl.system.SharedLibraryExtractPath=${natives_directory}",
        "-Dio.netty.native.workdir=${natives_directory}",
        "-Dminecraft.launcher.brand=${launcher_name}",
        "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"}) {
    jvm.push_back(a);
  }

  version_document_ = {
      {"id", v},
      {"type", "release"},
      {"mainClass", "net.minecraft.client.main.Main"},
      {"minimumLauncherVersion", 21},
      {"complianceLevel", 1},
      {"time", "2023-06-12T13:25:51+00:00"},
      {"releaseTime", "2023-06-12T13:25:51+00:00"},
      {"assets", std::string(kAssetIndexId)},
      {"assetIndex",
       {{"id", std::string(kAssetIndexId)},
        {"sha1", asset_index_file_.sha1},
        {"size", asset_index_file_.size},
        {"totalSize",
         [&] {
           // Adds up every name, not every object, so the sound stored under two names counts
           // twice and the sum is larger than the bytes a client downloads.
           uint64_t total = 0;
           for (const auto& a : assets_) total += a.size;
           return total;
         }()},
        {"url", asset_index_file_.url}}},
      {"downloads",
       {{"client",
         {{"sha1", client_jar_.sha1}, {"size", client_jar_.size}, {"url", client_jar_.url}}}}},
      {"javaVersion", {{"component", "java-runtime-gamma"}, {"majorVersion", 17}}},
      {"libraries", libraries},
      {"arguments", {{"game", game}, {"jvm", jvm}}},
  };
  // The document is final from here on: its digest goes into the path and, through
  // `version_file_`, into the manifest.
  const std::string text = version_document_.dump();
  version_file_ = serve(WorldHost::meta, "/v1/packages/" + sha1_hex(text) + "/" + v + ".json", text,
                        "application/json");

  // Decoys around the real entry: a longer id that begins with it, neighbours, an older id, and a
  // later entry of the same id whose document does not exist.
  auto entry = [&](const std::string& id, const std::string& type, const std::string& url,
                   const std::string& sha1) {
    return json{{"id", id},
                {"type", type},
                {"url", url},
                {"time", "2023-06-12T13:25:51+00:00"},
                {"releaseTime", "2023-06-12T13:25:51+00:00"},
                {"sha1", sha1},
                {"complianceLevel", 1}};
  };
  // Has the length of a SHA-1 in hex, so decoy entries look well formed. Nothing is published
  // under the decoy URLs, and the fixture answers them with 404.
  const std::string none = std::string(40, '0');
  auto decoy_url = [&](const std::string& id) {
    return host(WorldHost::meta).url("/v1/packages/" + none + "/" + id + ".json");
  };
  // "latest" points at 1.20.2, which is a decoy, so a client that follows it instead of the wanted
  // id fails. Of the two entries with the id `v`, the first leads to the served document, so a
  // lookup has to stop at the first exact match.
  manifest_ = {{"latest", {{"release", "1.20.2"}, {"snapshot", "23w31a"}}},
               {"versions", json::array({
                                entry("23w31a", "snapshot", decoy_url("23w31a"), none),
                                entry("1.20.10", "release", decoy_url("1.20.10"), none),
                                entry("1.20.2", "release", decoy_url("1.20.2"), none),
                                entry(v, "release", version_file_.url, version_file_.sha1),
                                entry("1.20.1-rc1", "snapshot", decoy_url("1.20.1-rc1"), none),
                                entry("1.20", "release", decoy_url("1.20"), none),
                                entry(v, "release", decoy_url("1.20.1-again"), none),
                            })}};
  manifest_file_ = serve(WorldHost::meta, "/mc/game/version_manifest_v2.json", manifest_.dump(),
                         "application/json");
}

void OfflineWorld::build_forge_and_agent() {
  const std::string v = std::string(kMinecraftVersion) + "-" + std::string(kForgeVersion);
  forge_installer_ = serve(WorldHost::forge_maven,
                           "/net/minecraftforge/forge/" + v + "/forge-" + v + "-installer.jar",
                           read_whole(installer_jar()), "application/java-archive");
  // Publishes the matching digest. It reads the path and SHA-1 from `forge_installer_`, so it has
  // to follow the `serve` above.
  set_forge_sha1_wrong(false);
  agent_ = serve(WorldHost::agent,
                 "/yushijinhun/authlib-injector/releases/download/v1.2.5/"
                 "authlib-injector-1.2.5.jar",
                 read_whole(agent_jar()), "application/java-archive");
}

// Changes only the ".sha1" reply; the installer and its record stay as they are. The wrong value
// is a real SHA-1 of other text, so a client meets a mismatch and not a malformed digest.
void OfflineWorld::set_forge_sha1_wrong(bool wrong) {
  const std::string digest = wrong ? sha1_hex("not the installer") : forge_installer_.sha1;
  host(WorldHost::forge_maven).on("GET", forge_installer_.path + ".sha1", Reply::text(200, digest));
}

void OfflineWorld::build_runtime() {
  // Kept for the life of the world as the intact source from which `apply_runtime` starts each
  // time. `runtime_` is filled by hand, not by `serve`, because the bytes served may differ from
  // it while a fault is set.
  runtime_bytes_ = std::make_shared<const std::string>(read_whole(runtime_archive_path()));
  runtime_.path =
      "/adoptium/temurin17-binaries/releases/download/jdk-17-world/"
      "OpenJDK17U-jre_x64_linux_hotspot_17-world.tar.gz";
  runtime_.url = host(WorldHost::adoptium_binaries).url(runtime_.path);
  runtime_.sha1 = sha1_hex(*runtime_bytes_);
  runtime_.sha256 = sha256_hex(*runtime_bytes_);
  runtime_.size = runtime_bytes_->size();
  apply_runtime();
}

// Faults replace each other and do not add up, and `RuntimeFault::none` brings the intact archive
// and answer back. Set the fault before the client starts: the answer and the archive are swapped
// one after the other, so a download under way could see one of each.
void OfflineWorld::set_runtime_fault(RuntimeFault fault) {
  runtime_fault_ = fault;
  apply_runtime();
}

void OfflineWorld::apply_runtime() {
  std::string archive = *runtime_bytes_;
  std::string checksum = runtime_.sha256;
  switch (runtime_fault_) {
    case RuntimeFault::none:
    case RuntimeFault::missing_link:
      break;
    case RuntimeFault::corrupt_archive:
      // The checksum is taken anew over the cut archive, so a 1000-byte archive is served as 500
      // bytes with a matching digest. The download check passes and the failure shows up only on
      // unpacking.
      archive.resize(archive.size() / 2);
      checksum = sha256_hex(archive);
      break;
    case RuntimeFault::wrong_checksum:
      checksum = sha256_hex("not the runtime");
      break;
    case RuntimeFault::only_java11: {
      // A runtime whose java reports an old version, packed by tar like the real one.
      const fs::path stage = scratch_ / "java11-runtime";
      // Clears what an earlier call left, so the archive holds this tree alone.
      fs::remove_all(stage);
      fs::create_directories(stage / "jdk-11-world-jre" / "bin");
      const fs::path java = stage / "jdk-11-world-jre" / "bin" / "java";
      write_whole(java,
                  "#!/bin/sh\n"
                  "echo 'openjdk version \"11.0.2\" 2019-01-15' >&2\n"
                  "echo 'OpenJDK Runtime Environment 18.9 (build 11.0.2+9)' >&2\n");
      // Mode 0755. Tar stores it, and without the execute bits the unpacked script could not be
      // started to report its version.
      fs::permissions(java, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
      const fs::path out = scratch_ / "java11-runtime.tar.gz";
      // With -C the entries start at "jdk-11-world-jre/" instead of the scratch path. A failure
      // throws before any route is changed, so the servers keep their former replies.
      auto run = run_and_capture("/usr/bin/tar",
                                 {"-czf", out.string(), "-C", stage.string(), "jdk-11-world-jre"});
      if (!run || run->exit_status != 0) throw std::runtime_error("offline world: tar failed");
      archive = read_whole(out);
      checksum = sha256_hex(archive);
      break;
    }
  }
  // Checksum and size describe the archive as served now, while `runtime_` goes on describing the
  // intact one. The links stay the same for every fault.
  json package = {{"checksum", checksum},
                  {"checksum_link", runtime_.url + ".sha256.txt"},
                  {"download_count", 1234},
                  {"link", runtime_.url},
                  {"metadata_link", runtime_.url + ".json"},
                  {"name", "OpenJDK17U-jre_x64_linux_hotspot_17-world.tar.gz"},
                  {"signature_link", runtime_.url + ".sig"},
                  {"size", archive.size()}};
  if (runtime_fault_ == RuntimeFault::missing_link) package.erase("link");
  json answer = json::array({{
      {"binary",
       {{"architecture", "x64"},
        {"download_count", 1234},
        {"heap_size", "normal"},
        {"image_type", "jre"},
        {"jvm_impl", "hotspot"},
        {"os", "linux"},
        {"package", package},
        {"project", "jdk"},
        {"scm_ref", "jdk-17-world_adopt"},
        {"updated_at", "2025-04-16T00:00:00Z"}}},
      {"release_link", "https://github.com/adoptium/temurin17-binaries/releases/tag/jdk-17-world"},
      {"release_name", "jdk-17-world"},
      {"vendor", "eclipse"},
      {"version",
       {{"build", 6},
        {"major", 17},
        {"minor", 0},
        {"openjdk_version", "17.0.15+6"},
        {"security", 15},
        {"semver", "17.0.15+6"}}},
  }});
  // Updated only without a fault, so it keeps the intact answer while a faulty one is being
  // served.
  if (runtime_fault_ == RuntimeFault::none) adoptium_answer_ = answer;
  host(WorldHost::adoptium_api)
      .on("GET", "/v3/assets/latest/17/hotspot",
          HttpsFixture::Handler([answer](const RecordedRequest& req) {
            // The query is compared as raw text, so the same parameters in another order or
            // encoding get 400 too. `answer` is captured by value because the handler runs on
            // server threads long after this function has returned.
            if (req.query != kAdoptiumQuery) {
              return Reply::json(400, {{"errorMessage", "this world only has the Linux x64 JRE"}});
            }
            return Reply::json(200, answer);
          }));
  host(WorldHost::adoptium_binaries)
      .serve_file(runtime_.path, std::move(archive), "application/gzip");
}

json OfflineWorld::builtin_values() const {
  auto host_of = [&](WorldHost h) {
    return "127.0.0.1:" + std::to_string(hosts_->by_role.at(h)->port());
  };
  return {{"version_manifest_host", host_of(WorldHost::meta)},
          {"resources_host", host_of(WorldHost::resources)},
          {"forge_maven_host", host_of(WorldHost::forge_maven)},
          {"adoptium_api_host", host_of(WorldHost::adoptium_api)},
          {"agent_url", agent_.url},
          {"agent_sha256", agent_.sha256},
          {"forge_installer_sha256", forge_installer_.sha256},
          {"ca_file", ca_file().string()},
          {"tar", "/usr/bin/tar"}};
}

// Any server's CA would do: all of them were given the same `certs`, so one file covers every
// role.
fs::path OfflineWorld::ca_file() const { return hosts_->by_role.at(WorldHost::meta)->ca_file(); }

// Every role has an entry, with 0 for a server that was not asked, so callers can look up any
// name.
std::map<std::string, size_t> OfflineWorld::request_counts() const {
  std::map<std::string, size_t> out;
  for (WorldHost h : kAllHosts) {
    out[std::string(host_name(h))] = hosts_->by_role.at(h)->requests().size();
  }
  return out;
}

size_t OfflineWorld::total_requests() const {
  size_t n = 0;
  for (const auto& [name, count] : request_counts()) n += count;
  return n;
}

// Lines look like "meta GET /mc/game/version_manifest_v2.json", with "?" and the query only when
// there is one. They are grouped by server, so they do not show the order of requests across
// servers.
std::vector<std::string> OfflineWorld::request_lines() const {
  std::vector<std::string> out;
  for (WorldHost h : kAllHosts) {
    for (const auto& r : hosts_->by_role.at(h)->requests()) {
      out.push_back(std::string(host_name(h)) + " " + r.method + " " + r.path +
                    (r.query.empty() ? "" : "?" + r.query));
    }
  }
  return out;
}

// Forgets the records only; routes and any fault that was set stay in force.
void OfflineWorld::clear_requests() {
  for (WorldHost h : kAllHosts) hosts_->by_role.at(h)->clear_requests();
}

fs::path OfflineWorld::build_dir() { return VELTRIN_WORLD_BUILD_DIR; }
fs::path OfflineWorld::java() { return VELTRIN_WORLD_JAVA; }
fs::path OfflineWorld::installer_jar() { return build_dir() / "installer.jar"; }
fs::path OfflineWorld::agent_jar() { return build_dir() / "agent.jar"; }
fs::path OfflineWorld::game_jar() { return build_dir() / "game.jar"; }
fs::path OfflineWorld::runtime_archive_path() { return build_dir() / "java17-runtime.tar.gz"; }

void OfflineWorld::script_installer(const fs::path& game_root, InstallerMode mode) {
  const char* word = "ok";
  switch (mode) {
    case InstallerMode::ok:
      word = "ok";
      break;
    case InstallerMode::no_profile:
      word = "no-profile";
      break;
    case InstallerMode::certificate:
      word = "certificate";
      break;
    case InstallerMode::signal:
      word = "signal";
      break;
    case InstallerMode::long_output:
      word = "long-output";
      break;
    case InstallerMode::cut_version:
      word = "cut-version";
      break;
    case InstallerMode::fail_after_version:
      word = "fail-after-version";
      break;
  }
  fs::create_directories(game_root);
  // The folder is created above, so this may be called before anything is installed there. A later
  // call replaces the earlier word.
  write_whole(game_root / std::string(kInstallerControlFile), std::string(word) + "\n");
}

void OfflineWorld::script_game(const fs::path& instance, const GameScript& script) {
  fs::create_directories(instance);
  write_whole(
      instance / std::string(kGameControlFile),
      json{{"exit_code", script.exit_code}, {"stay_ms", script.stay_ms}, {"crash", script.crash}}
          .dump());
}

// Null until a readable JSON record exists in the instance folder.
json OfflineWorld::game_record(const fs::path& instance) {
  return read_json_or_null(instance / std::string(kGameRecordFile));
}

// Keeps two cases apart: nullopt when there is no record file, and an empty string when the file
// exists but holds nothing.
std::optional<std::string> OfflineWorld::agent_argument(const fs::path& instance) {
  const fs::path p = instance / std::string(kAgentRecordFile);
  if (!fs::is_regular_file(p)) return std::nullopt;
  return read_whole(p);
}

json OfflineWorld::installer_run(const fs::path& game_root) {
  return read_json_or_null(game_root / std::string(kInstallerRunFile));
}

}  // namespace veltrin::testing
