// The offline world checked from outside: every document and file fetched with the launcher's
// HTTP client matches the digests and sizes the documents name, the failure switches change what
// is served, the installer stand-in runs under the real Java 17 in each of its modes, and the
// jlink runtime unpacked by tar runs the game stand-in with the agent. A world on fixed ports
// (the demo's) listens where its options say, with the certificate it was given.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

#include "core/builtin.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "security/digest.h"
#include "support/offline_world.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::GameScript;
using testing::InstallerMode;
using testing::OfflineWorld;
using testing::RuntimeFault;
using testing::TempDir;
using testing::WorldHost;
using testing::write_file;

// EVP_Digest reports the real length in `len`, so one helper serves both hashes: SHA-1 yields 20
// bytes and 40 hex characters, SHA-256 yields 32 bytes and 64.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// GoogleTest makes a new fixture object for each test, so each one starts its own world with
// request counts at zero and no fault switched on.
class OfflineWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpClientOptions o;
    o.ca_file = world_.ca_file().string();
    o.max_body_bytes = uint64_t{256} << 20;  // the client jar and the runtime are read whole
    // A failed assertion in SetUp keeps the test body from running, so tests can use `client_`
    // without checking it.
    auto built = HttpClient::build(o);
    ASSERT_TRUE(built) << built.error().text;
    client_ = *built;
  }

  // Only a request that got no reply fails the test here. An HTTP error status comes back like any
  // other reply, which lets callers expect 404 or 400. After a failure the caller gets an empty
  // reply and goes on.
  HttpReply get(const std::string& url) {
    auto r = client_->send(HttpRequest::get(url));
    EXPECT_TRUE(r) << url << ": " << (r ? "" : r.error().text + " (" + r.error().debug + ")");
    return r ? *r : HttpReply{};
  }
  nlohmann::json get_json(const std::string& url) {
    HttpReply r = get(url);
    EXPECT_EQ(r.status, 200) << url;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which then
    // fails the caller's `is_array()` check.
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  // Fetches a file and checks it against the digests and size a document gives.
  std::string expect_file(const std::string& url, const std::string& sha1, uint64_t size) {
    // These are non-fatal checks, so one bad file is reported with its address and a loop over
    // many files still covers the rest.
    HttpReply r = get(url);
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(digest(EVP_sha1(), r.body), sha1) << url;
    EXPECT_EQ(r.body.size(), size) << url;
    return r.body;
  }

  // Declaration order matters: `world_` is initialised from `dir_`, and members are destroyed in
  // reverse, so the folder outlives the world that writes to it.
  TempDir dir_;
  OfflineWorld world_{dir_ / "scratch"};
  HttpClient::Ptr client_;
};

// Follows the documents as an installer would, from the manifest to the version document and on to
// the files it names. The counts at the end cover every request made on the way, so adding or
// removing a fetch means changing them too.
TEST_F(OfflineWorldTest, GameDocumentsAndFilesMatchTheirDigests) {
  // The built-in settings are accepted as they are.
  { testing::ScopedBuiltin accepted(world_.builtin_values()); }

  // The manifest, reached through its built-in host; the first "1.20.1" entry is the real one.
  const std::string manifest_host = world_.builtin_values()["version_manifest_host"];
  nlohmann::json manifest =
      get_json("https://" + manifest_host + "/mc/game/version_manifest_v2.json");
  ASSERT_TRUE(manifest["versions"].is_array());
  EXPECT_GE(manifest["versions"].size(), 5u);
  nlohmann::json entry;
  // Stops at the first match, because the order of entries decides which one counts.
  for (const auto& v : manifest["versions"]) {
    if (v["id"] == "1.20.1") {
      entry = v;
      break;
    }
  }
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(get(manifest["versions"].back()["url"]).status, 404);  // the later decoy

  // The version document and its asset index, by the digests that name them.
  HttpReply version_reply = get(entry["url"]);
  // The digest is taken over the bytes as served, while the comparison two lines down is between
  // parsed values, where spacing does not matter.
  EXPECT_EQ(digest(EVP_sha1(), version_reply.body), entry["sha1"]);
  nlohmann::json version = nlohmann::json::parse(version_reply.body);
  EXPECT_EQ(version, world_.version_document());
  const auto& index_ref = version["assetIndex"];
  nlohmann::json index =
      nlohmann::json::parse(expect_file(index_ref["url"], index_ref["sha1"], index_ref["size"]));
  ASSERT_GE(index["objects"].size(), 100u);

  // Every asset object on the resources host, each distinct hash once; two names share a hash.
  std::map<std::string, uint64_t> hashes;
  // Keying by hash folds the two names that share content into one entry, so the 120 names of the
  // default world give 119 hashes and 119 requests.
  for (const auto& [name, object] : index["objects"].items())
    hashes[object["hash"]] = object["size"];
  EXPECT_EQ(hashes.size(), index["objects"].size() - 1);
  EXPECT_EQ(hashes.size(), world_.unique_asset_objects());
  const std::string resources = world_.builtin_values()["resources_host"];
  for (const auto& [h, size] : hashes) {
    // An object lives in a folder named by the first two hex digits of its hash, so "ab12..." is
    // at "/ab/ab12...". The hash is thus both the address and the expected digest.
    expect_file("https://" + resources + "/" + h.substr(0, 2) + "/" + h, h, size);
  }

  // Every library, for every OS, matches the document; rules name each of the three systems.
  std::set<std::string> systems;
  // Rules are deliberately not applied to the download: each listed library is fetched once,
  // whichever system it is for, and the request count below relies on that.
  for (const auto& lib : version["libraries"]) {
    const auto& a = lib["downloads"]["artifact"];
    expect_file(a["url"], a["sha1"], a["size"]);
    if (lib.contains("rules")) {
      for (const auto& rule : lib["rules"]) {
        // A rule without an "os" part is skipped. An "os" part without a name would add an empty
        // string and so fail the exact comparison of the set.
        if (rule.contains("os")) systems.insert(rule["os"].value("name", ""));
      }
    }
  }
  EXPECT_EQ(systems, (std::set<std::string>{"linux", "osx", "windows"}));

  // The client jar: more than 8 MiB, answered in ranges.
  const auto& client = version["downloads"]["client"];
  // 8u << 20 is 8,388,608 bytes, and the jar must be strictly larger.
  EXPECT_GT(client["size"].get<uint64_t>(), 8u << 20);
  expect_file(client["url"], client["sha1"], client["size"]);
  // Both ends of the range are included, so 100 to 199 is 100 bytes. Status 206 shows that the
  // host honoured the range instead of sending the whole jar.
  auto part = client_->send(HttpRequest::get(client["url"]).range(100, 199));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body.size(), 100u);

  // Arguments carry feature rules and OS rules.
  const std::string arguments = version["arguments"].dump();
  // The quotes are part of the search text, so a longer word that merely contains "os" does not
  // count.
  EXPECT_NE(arguments.find("\"features\""), std::string::npos);
  EXPECT_NE(arguments.find("\"os\""), std::string::npos);

  // Forge: the installer, its ".sha1", and the built-in SHA-256; a switch makes the ".sha1" lie.
  const std::string maven = world_.builtin_values()["forge_maven_host"];
  const std::string installer =
      "https://" + maven +
      "/net/minecraftforge/forge/1.20.1-47.4.13/forge-1.20.1-47.4.13-installer.jar";
  HttpReply jar = get(installer);
  EXPECT_EQ(jar.status, 200);
  EXPECT_EQ(get(installer + ".sha1").body, digest(EVP_sha1(), jar.body));
  EXPECT_EQ(world_.builtin_values()["forge_installer_sha256"], digest(EVP_sha256(), jar.body));
  // The switch acts on the next request and leaves the jar alone, so the digest of the copy
  // fetched above still serves for comparison.
  world_.set_forge_sha1_wrong(true);
  EXPECT_NE(get(installer + ".sha1").body, digest(EVP_sha1(), jar.body));
  world_.set_forge_sha1_wrong(false);

  // The agent at its built-in address, matching its built-in SHA-256.
  HttpReply agent = get(world_.builtin_values()["agent_url"]);
  EXPECT_EQ(agent.status, 200);
  EXPECT_EQ(world_.builtin_values()["agent_sha256"], digest(EVP_sha256(), agent.body));

  // Each document was fetched from its own host.
  auto counts = world_.request_counts();
  EXPECT_EQ(counts["meta"], 4u);  // manifest, decoy, version document, asset index
  // The loop above ran over distinct hashes, so this is one request per object and not one per
  // name.
  EXPECT_EQ(counts["resources"], hashes.size());
  EXPECT_EQ(counts["libraries"], version["libraries"].size());
  EXPECT_EQ(counts["client"], 2u);
  // One request for the jar and two for its ".sha1", before and after the switch.
  EXPECT_EQ(counts["forge_maven"], 3u);
  EXPECT_EQ(counts["agent"], 1u);
  EXPECT_EQ(counts["adoptium_api"], 0u);
}

// A world of the game's size (as the install benchmark asks for, scaled down): as many distinct
// objects as asked, about the total asked, mostly small with a tail of large ones, each served.
TEST_F(OfflineWorldTest, GameSizedAssetsAreServedAsIndexed) {
  // The fixture's world is running too and has its scratch folder under `dir_`, so this second
  // world gets a folder of its own.
  TempDir dir;
  const uint64_t total = uint64_t{20} * 1000 * 1000;
  // The options left out keep their defaults: free ports and the shared test certificates.
  // 20,000,000 bytes over 300 objects is about 66,700 bytes each on average.
  OfflineWorld big(dir / "scratch", {.asset_count = 300, .asset_bytes = total});
  const nlohmann::json& objects = big.asset_index()["objects"];
  ASSERT_EQ(objects.size(), 300u);
  EXPECT_EQ(big.unique_asset_objects(), 300u);
  uint64_t sum = 0;
  size_t small = 0, large = 0;
  for (const auto& a : big.assets()) {
    sum += a.size;
    // Sizes from 16,384 to 1,000,000 bytes count as neither small nor large, so the two counters
    // need not add up to 300.
    small += a.size < uint64_t{16} * 1024 ? 1 : 0;
    large += a.size > uint64_t{1000} * 1000 ? 1 : 0;
  }
  // The total may be off by 1%, here 200,000 bytes either way, but the index's "totalSize" must
  // equal the real sum exactly.
  EXPECT_NEAR(static_cast<double>(sum), static_cast<double>(total), total * 0.01);
  EXPECT_EQ(big.version_document()["assetIndex"]["totalSize"], sum);
  EXPECT_GT(small, 100u);
  EXPECT_GT(large, 0u);
  const std::string resources = big.builtin_values()["resources_host"];
  HttpClientOptions o;
  o.ca_file = big.ca_file().string();
  o.max_body_bytes = uint64_t{64} << 20;
  auto built = HttpClient::build(o);
  ASSERT_TRUE(built);
  // A sample is enough here: steps of 37 visit indexes 0, 37 and so on up to 296, which is nine of
  // the 300 objects.
  for (size_t i = 0; i < big.assets().size(); i += 37) {
    const auto& a = big.assets()[i];
    auto r = (*built)->send(
        HttpRequest::get("https://" + resources + "/" + a.hash.substr(0, 2) + "/" + a.hash));
    ASSERT_TRUE(r);
    EXPECT_EQ(digest(EVP_sha1(), r->body), a.hash) << a.name;
  }
}

TEST_F(OfflineWorldTest, NativesJarHoldsARealSharedObject) {
  const testing::WorldLibrary* natives = nullptr;
  for (const auto& lib : world_.libraries()) {
    if (lib.natives && lib.on_linux) natives = &lib;
  }
  ASSERT_NE(natives, nullptr);
  EXPECT_NE(natives->path.find("natives-linux"), std::string::npos);
  HttpReply jar = get(natives->file.url);
  const fs::path jar_path = dir_ / "natives.jar";
  write_file(jar_path, jar.body);
  // The JDK's own jar tool reads our archive.
  auto listing = run_and_capture((OfflineWorld::java().parent_path() / "jar").string(),
                                 {"tf", jar_path.string()});
  ASSERT_TRUE(listing);
  // The whole listing is compared, so an extra, missing or reordered entry in the jar fails the
  // test.
  EXPECT_EQ(listing->out,
            "META-INF/\nMETA-INF/MANIFEST.MF\nlinux/x64/org/lwjgl/liblwjgl.so.sha1\n"
            "linux/x64/org/lwjgl/liblwjgl.so\n");
  // These are the four bytes that open every ELF file. The literal is split because a hex escape
  // takes in all hex digits that follow it, and the "E" would otherwise become part of "\x7f".
  EXPECT_EQ(world_.native_library().substr(0, 4),
            "\x7f"
            "ELF");
  // The library's raw bytes can be found inside the jar only if the entry is stored without
  // compression, so this check also fixes how the jar is packed.
  EXPECT_NE(jar.body.find(world_.native_library()), std::string::npos);
}

TEST_F(OfflineWorldTest, AdoptiumAnswersTheLinuxQueryAndItsSwitches) {
  const std::string api = "https://" +
                          world_.builtin_values()["adoptium_api_host"].get<std::string>() +
                          "/v3/assets/latest/17/hotspot?";
  const std::string good = api + std::string(OfflineWorld::kAdoptiumQuery);
  // Only the value of "os" differs from the accepted query, and that alone must be refused.
  EXPECT_EQ(get(api + "architecture=x64&image_type=jre&os=mac&vendor=eclipse").status, 400);

  nlohmann::json answer = get_json(good);
  ASSERT_TRUE(answer.is_array());
  const auto& package = answer.at(0).at("binary").at("package");
  HttpReply archive = get(package["link"]);
  EXPECT_EQ(digest(EVP_sha256(), archive.body), package["checksum"]);
  EXPECT_EQ(archive.body.size(), package["size"].get<uint64_t>());
  EXPECT_EQ(archive.body.size(), world_.runtime_archive().size);

  // What each fault must look like from outside: whether the package has a "link", whether the
  // served archive matches the API's checksum, and whether tar can unpack it. A corrupt archive
  // passes the checksum and fails only in tar; a wrong checksum is the reverse.
  struct Case {
    RuntimeFault fault;
    bool link;
    bool checksum_matches;
    bool unpacks;
  } cases[] = {
      {RuntimeFault::corrupt_archive, true, true, false},
      {RuntimeFault::wrong_checksum, true, false, true},
      {RuntimeFault::missing_link, false, true, true},
      {RuntimeFault::only_java11, true, true, true},
  };
  for (const auto& c : cases) {
    world_.set_runtime_fault(c.fault);
    nlohmann::json p = get_json(good).at(0).at("binary").at("package");
    ASSERT_EQ(p.contains("link"), c.link);
    // The address comes from the world and not from the package, because under `missing_link` the
    // package has none while the archive is still served.
    HttpReply bytes = get(world_.runtime_archive().url);
    EXPECT_EQ(digest(EVP_sha256(), bytes.body) == p["checksum"], c.checksum_matches);
    const fs::path file = dir_ / "archive.tar.gz";
    const fs::path out = dir_ / "unpacked";
    // Emptied for each case so that files from an earlier archive cannot pass for the current one.
    // tar's -C needs the folder to exist, hence the new one.
    fs::remove_all(out);
    fs::create_directories(out);
    write_file(file, bytes.body);
    auto tar = run_and_capture("/usr/bin/tar", {"-xzf", file.string(), "-C", out.string()});
    ASSERT_TRUE(tar);
    // `exit_status` is the raw wait status, so zero means a normal exit with code 0.
    EXPECT_EQ(tar->exit_status == 0, c.unpacks) << static_cast<int>(c.fault);
    if (c.fault == RuntimeFault::only_java11) {
      auto v = run_and_capture((out / "jdk-11-world-jre/bin/java").string(), {"-version"});
      ASSERT_TRUE(v);
      // `java -version` prints to standard error, not standard output.
      EXPECT_NE(v->err.find("version \"11.0.2\""), std::string::npos);
    }
  }
  world_.set_runtime_fault(RuntimeFault::none);
  EXPECT_EQ(get_json(good), world_.adoptium_answer());
}

// Runs a program with its working folder set (the launcher's process runner has no such option).
Result<CapturedRun> run_in(const fs::path& folder, const std::string& program,
                           std::vector<std::string> args) {
  // The arguments become "-C <folder> <program> ..." for env, which changes folder and then
  // replaces itself with the program. The status seen by the caller is therefore the program's
  // own, including death by a signal. The folder must already exist.
  args.insert(args.begin(), {"-C", folder.string(), program});
  return run_and_capture("/usr/bin/env", args);
}

TEST_F(OfflineWorldTest, InstallerStandInModesUnderRealJava) {
  const fs::path cache = dir_ / "cache";
  fs::create_directories(cache);
  const fs::path jar = cache / "forge-1.20.1-47.4.13-installer.jar";
  write_file(jar, get(world_.forge_installer().url).body);
  const std::string profile = "versions/1.20.1-forge-47.4.13/1.20.1-forge-47.4.13.json";
  const std::string library =
      "libraries/net/minecraftforge/forge/1.20.1-47.4.13/forge-1.20.1-47.4.13-universal.jar";

  // One run of the installer and what it must leave behind. An empty `output` matches any text, so
  // those cases make no demand on what is printed.
  struct Case {
    const char* name;
    std::optional<InstallerMode> mode;  // none: no control file
    bool seed_profiles;
    int exit_code;  // -1: killed by a signal
    bool writes_profile;
    const char* output;
  } cases[] = {
      {"ok", std::nullopt, true, 0, true, "The client installed successfully"},
      {"unseeded", InstallerMode::ok, false, 1, false, "no minecraft launcher profile"},
      {"no-profile", InstallerMode::no_profile, true, 0, false, ""},
      {"certificate", InstallerMode::certificate, true, 1, false, "SunCertPathBuilderException"},
      {"signal", InstallerMode::signal, true, -1, false, ""},
      {"long", InstallerMode::long_output, true, 3, false, "installer gave up after long output"},
  };
  for (const auto& c : cases) {
    // Each case has its own root, so control files, records and profiles do not carry over between
    // runs.
    const fs::path root = dir_ / c.name;
    fs::create_directories(root);
    if (c.seed_profiles) write_file(root / "launcher_profiles.json", "{}");
    if (c.mode) OfflineWorld::script_installer(root, *c.mode);
    auto run = run_in(root, OfflineWorld::java().string(),
                      {"-jar", jar.string(), "--installClient", root.string()});
    ASSERT_TRUE(run) << c.name;
    // The raw wait status has to be taken apart with the macros: an exit code means something only
    // after a normal exit.
    if (c.exit_code < 0) {
      EXPECT_TRUE(WIFSIGNALED(run->exit_status)) << c.name;
    } else {
      ASSERT_TRUE(WIFEXITED(run->exit_status)) << c.name;
      EXPECT_EQ(WEXITSTATUS(run->exit_status), c.exit_code) << c.name << run->out << run->err;
    }
    // Checked in both directions: the failing cases must leave no profile at all.
    EXPECT_EQ(fs::is_regular_file(root / profile), c.writes_profile) << c.name;
    EXPECT_NE((run->out + "\n" + run->err).find(c.output), std::string::npos) << c.name;
    auto record = OfflineWorld::installer_run(root);
    ASSERT_TRUE(record.is_object()) << c.name;
    // The braces make a JSON array of two strings; they would make an object only if each element
    // were itself a key and value pair.
    EXPECT_EQ(record["args"], nlohmann::json({"--installClient", root.string()}));
    EXPECT_EQ(record["working_dir"], root.string());
    if (std::string(c.name) == "long") {
      // 200 lines of 60 characters are at least 12,000 bytes, so a capture that dropped much of
      // the output would fail here.
      EXPECT_GT(run->out.size(), 10000u);
    }
    if (c.writes_profile) {
      auto p = nlohmann::json::parse(testing::read_file(root / profile));
      EXPECT_EQ(p["inheritsFrom"], "1.20.1");
      EXPECT_EQ(p["mainClass"], "veltrin.world.game.GameStandIn");
      // The path in the profile is relative to "libraries", and its digest must match the file the
      // installer put there.
      const auto& artifact = p["libraries"][0]["downloads"]["artifact"];
      EXPECT_EQ(library, "libraries/" + artifact["path"].get<std::string>());
      EXPECT_EQ(sha1_file_hex(root / library), artifact["sha1"]);
    }
  }
}

TEST_F(OfflineWorldTest, JlinkRuntimeRunsTheGameWithTheAgent) {
  // Unpack the runtime as the launcher does and ask its java for the version.
  const fs::path runtime = dir_ / "runtime";
  fs::create_directories(runtime);
  const fs::path archive = dir_ / "runtime.tar.gz";
  write_file(archive, get(world_.runtime_archive().url).body);
  auto tar = run_and_capture("/usr/bin/tar", {"-xzf", archive.string(), "-C", runtime.string()});
  ASSERT_TRUE(tar);
  ASSERT_EQ(tar->exit_status, 0) << tar->err;
  const fs::path java = runtime / std::string(OfflineWorld::kRuntimeTopFolder) / "bin" / "java";
  auto version = run_and_capture(java.string(), {"-version"});
  ASSERT_TRUE(version);
  // The dot after 17 accepts any update release of Java 17 but not another major version.
  EXPECT_NE(version->err.find("version \"17."), std::string::npos) << version->err;

  // The game stand-in, started the way a launch does: agent, natives folder, class path.
  const fs::path natives = dir_ / "natives";
  fs::create_directories(natives);
  write_file(natives / std::string(OfflineWorld::kNativeLibrary), world_.native_library());
  const fs::path agent = dir_ / "authlib-injector.jar";
  write_file(agent, get(world_.agent().url).body);
  const fs::path instance = dir_ / "instance";
  struct Case {
    GameScript script;
    int exit_code;
    bool crash_report;
  } cases[] = {
      {{0, 0, false}, 0, false},
      {{7, 0, false}, 7, false},
      {{0, 0, true}, 255, true},
      {{0, 150, false}, 0, false},
  };
  for (const auto& c : cases) {
    // Needed between cases: the crash report of the third run would otherwise still be there when
    // the fourth expects none. The control file goes in afterwards, since this removes the whole
    // folder.
    fs::remove_all(instance);
    OfflineWorld::script_game(instance, c.script);
    const auto start = std::chrono::steady_clock::now();
    auto run =
        run_in(instance, java.string(),
               {"-javaagent:" + agent.string() + "=https://127.0.0.1:1/api/yggdrasil",
                "-Djava.library.path=" + natives.string(), "-cp", OfflineWorld::game_jar().string(),
                "veltrin.world.game.GameStandIn", "--gameDir", instance.string()});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run);
    ASSERT_TRUE(WIFEXITED(run->exit_status));
    EXPECT_EQ(WEXITSTATUS(run->exit_status), c.exit_code) << run->err;
    // The measured time includes starting Java, so only a lower bound can be checked.
    EXPECT_GE(took, std::chrono::milliseconds(c.script.stay_ms));
    // The existence test comes first because `is_empty` throws for a path that does not exist. An
    // empty folder counts as no crash.
    EXPECT_EQ(fs::exists(instance / "crash-reports") && !fs::is_empty(instance / "crash-reports"),
              c.crash_report);
    auto record = OfflineWorld::game_record(instance);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["args"], nlohmann::json({"--gameDir", instance.string()}));
    EXPECT_EQ(record["working_dir"], instance.string());
    EXPECT_EQ(record["class_path"], OfflineWorld::game_jar().string());
    EXPECT_EQ(record["library_path"], natives.string());
    EXPECT_EQ(record["native_loaded"], true);
    EXPECT_EQ(record["agent_argument"], "https://127.0.0.1:1/api/yggdrasil");
    EXPECT_EQ(record["command_line"].at(0), java.string());
    // The same argument is checked from two sides, in the game's record and in the file the agent
    // writes itself.
    EXPECT_EQ(OfflineWorld::agent_argument(instance), "https://127.0.0.1:1/api/yggdrasil");
  }
}

TEST(OfflineWorldOnFixedPorts, HostsListenInOrderWithTheGivenCertificate) {
  TempDir dir;
  // The world's options hold only a pointer to `certs`, so it is declared before `world` and
  // destroyed after it.
  const testing::CertFiles certs = testing::make_test_certificates(dir / "certs");
  // Eight ports in a row that happen to be free: a few random tries.
  std::mt19937 pick(std::random_device{}());
  std::unique_ptr<OfflineWorld> world;
  int first = 0;
  for (int attempt = 0; attempt < 8 && !world; ++attempt) {
    // Both bounds are included, so the eight ports reach 40007 at most.
    first = std::uniform_int_distribution<int>(20000, 40000)(pick);
    try {
      // If a port is taken the constructor throws, `world` stays null and another start is tried.
      // The loop ends on success, so `first` is then the port the world really uses.
      world = std::make_unique<OfflineWorld>(dir / "scratch", testing::WorldOptions{first, &certs});
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(world) << "no eight free ports in a row";

  const nlohmann::json values = world->builtin_values();
  // The offset is the host's position in WorldHost, for example 3 for `resources` and 7 for
  // `agent`.
  auto at = [&](int offset) { return "127.0.0.1:" + std::to_string(first + offset); };
  EXPECT_EQ(values["version_manifest_host"], at(0));
  EXPECT_EQ(values["resources_host"], at(3));
  EXPECT_EQ(values["forge_maven_host"], at(4));
  EXPECT_EQ(values["adoptium_api_host"], at(5));
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test; no match gives npos, not 0.
  EXPECT_EQ(values["agent_url"].get<std::string>().rfind("https://" + at(7) + "/", 0), 0u)
      << values["agent_url"];
  EXPECT_EQ(world->host(WorldHost::adoptium_binaries).port(), first + 6);
  EXPECT_EQ(values["ca_file"], certs.ca_cert.string());

  // A client that trusts only the given CA reaches the manifest.
  HttpClientOptions o;
  o.ca_file = certs.ca_cert.string();
  auto client = HttpClient::build(o);
  ASSERT_TRUE(client) << client.error().text;
  auto reply = (*client)->send(HttpRequest::get(world->manifest_file().url));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  // Compares text and not parsed JSON, so the manifest must be served exactly as `dump()` writes
  // it, without indentation.
  EXPECT_EQ(reply->body, world->manifest().dump());
}

}  // namespace
}  // namespace veltrin
