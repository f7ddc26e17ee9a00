// veltrin-world-service --dir DIR [--assets N --asset-mb M] [--pack ZIP] [--rate BYTES]
//                       [--named-pack NAME=ZIP ...]
//
// The offline world (every game-provisioning host) and a small community site, all on loopback
// HTTPS with the test CA, run stand-alone for the end-to-end checks of `play`: the site serves
// the packs feed, whose one pack "tfg" names the demo pack archive served beside it. When it
// listens it writes DIR/builtin.json, the built-in settings for `veltrin-invoke --builtin` (the
// world's hosts, the site as the web service, the CA), and prints one line. Control and record:
//   GET /world/requests     {"site": {"feed": n, "archive": n}, "<world host>": n, ...}
//   GET /world/feed?build=N  the feed names build N from now on; ?down=1 makes it answer 503;
//                            ?pack=missing names an archive that answers 404, ?pack=bad-digest
//                            another SHA-256, ?pack=ok the archive again, ?pack=NAME the archive
//                            of --named-pack NAME
//                            ?java=missing: Java's runtime archive answers 404 (?java=ok: served
//                            again); ?java_rate=BYTES: that archive's host alone at this rate;
//                            ?library=missing: one library of the game for Linux answers 404 from
//                            then on
// The manifest's neighbour "1.20" answers with the document of the world's version, so a pack
// naming it downloads a whole game version of its own.
// A benchmark makes the world the game's size: N asset objects of about M MB in all, and its own
// pack archive ZIP served in place of the demo pack; --rate makes every host a slow line of
// BYTES a second per connection.
// Runs until SIGINT or SIGTERM (or its standard input closes).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "../demo/demo_pack.h"
#include "support/https_fixture.h"
#include "support/offline_world.h"

namespace {

using nlohmann::json;
using veltrin::testing::HttpsFixture;
using veltrin::testing::OfflineWorld;
using veltrin::testing::RecordedRequest;
using veltrin::testing::Reply;

constexpr const char* kPackPath = "/packs/tfg-demo.zip";
constexpr const char* kFeedPath = "/api/packs.php";

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::string read_pack(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string zip{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in || zip.empty()) throw std::runtime_error("cannot read " + file.string());
  return zip;
}

std::string query_value(const RecordedRequest& r, const std::string& key) {
  const std::string& q = r.query;
  const std::string prefix = key + "=";
  size_t at = 0;
  while (at <= q.size()) {
    size_t end = q.find('&', at);
    if (end == std::string::npos) end = q.size();
    if (q.compare(at, prefix.size(), prefix) == 0) {
      return q.substr(at + prefix.size(), end - at - prefix.size());
    }
    at = end + 1;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = "world-service";
  std::filesystem::path pack_file;
  veltrin::testing::WorldOptions options;
  uint64_t rate = 0;
  std::map<std::string, std::filesystem::path> named_packs;
  try {
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string flag = argv[i];
      if (flag == "--dir") dir = argv[i + 1];
      if (flag == "--pack") pack_file = argv[i + 1];
      if (flag == "--assets") options.asset_count = std::stoull(argv[i + 1]);
      if (flag == "--asset-mb") options.asset_bytes = std::stoull(argv[i + 1]) * 1000 * 1000;
      if (flag == "--rate") rate = std::stoull(argv[i + 1]);
      if (flag == "--named-pack") {
        const std::string named = argv[i + 1];
        const size_t eq = named.find('=');
        if (eq == std::string::npos) throw std::runtime_error("--named-pack NAME=ZIP");
        named_packs[named.substr(0, eq)] = named.substr(eq + 1);
      }
    }
    std::filesystem::create_directories(dir / "scratch");
    OfflineWorld world(dir / "scratch", options);
    HttpsFixture site;
    std::string pack_zip = veltrin::demo::demo_pack_zip();
    if (!pack_file.empty()) pack_zip = read_pack(pack_file);
    const std::string pack_sha256 = veltrin::demo::sha256_hex(pack_zip);
    const size_t pack_size = pack_zip.size();
    site.serve_file(kPackPath, std::move(pack_zip), "application/zip");
    struct NamedPack {
      std::string path;
      std::string sha256;
      size_t size = 0;
    };
    std::map<std::string, NamedPack> named;
    for (const auto& [name, file] : named_packs) {
      std::string zip = read_pack(file);
      NamedPack& p = named[name];
      p.path = "/packs/" + name + ".zip";
      p.sha256 = veltrin::demo::sha256_hex(zip);
      p.size = zip.size();
      site.serve_file(p.path, std::move(zip), "application/zip");
    }

    for (auto host :
         {veltrin::testing::WorldHost::meta, veltrin::testing::WorldHost::client,
          veltrin::testing::WorldHost::libraries, veltrin::testing::WorldHost::resources,
          veltrin::testing::WorldHost::forge_maven, veltrin::testing::WorldHost::adoptium_api,
          veltrin::testing::WorldHost::adoptium_binaries, veltrin::testing::WorldHost::agent}) {
      world.host(host).set_rate(rate);
    }
    site.set_rate(rate);
    world.host(veltrin::testing::WorldHost::meta)
        .on("GET", "/v1/packages/" + std::string(40, '0') + "/1.20.json",
            Reply::json(200, world.version_document()));

    std::atomic<int64_t> build{1};
    std::atomic<bool> down{false};
    std::mutex feed_mu;
    std::string pack_state = "ok";  // guarded by feed_mu
    site.on("GET", kFeedPath, HttpsFixture::Handler([&](const RecordedRequest&) {
              if (down) return Reply::text(503, "down");
              std::lock_guard lock(feed_mu);
              json pack = {
                  {"id", "tfg"},
                  {"name", "TerraFirmaGreg-Modern"},
                  {"version", "0.13.16"},
                  {"build", build.load()},
                  {"url", site.url(pack_state == "missing" ? "/packs/missing.zip" : kPackPath)},
                  {"size", pack_size},
                  {"sha256", pack_state == "bad-digest" ? std::string(64, 'b') : pack_sha256}};
              if (auto it = named.find(pack_state); it != named.end()) {
                pack["url"] = site.url(it->second.path);
                pack["size"] = it->second.size;
                pack["sha256"] = it->second.sha256;
              }
              return Reply::json(200, {{"packs", {pack}}});
            }));
    site.on("GET", "/world/feed", HttpsFixture::Handler([&](const RecordedRequest& r) {
              if (std::string b = query_value(r, "build"); !b.empty()) build = std::stoll(b);
              down = query_value(r, "down") == "1";
              std::lock_guard lock(feed_mu);
              if (std::string p = query_value(r, "pack"); !p.empty()) pack_state = p;
              const std::string java = query_value(r, "java");
              if (java == "missing") {
                world.host(veltrin::testing::WorldHost::adoptium_binaries)
                    .on("GET", world.runtime_archive().path, Reply::text(404, "not here"));
              } else if (java == "ok") {
                world.set_runtime_fault(veltrin::testing::RuntimeFault::none);
              }
              if (std::string b = query_value(r, "java_rate"); !b.empty()) {
                world.host(veltrin::testing::WorldHost::adoptium_binaries).set_rate(std::stoull(b));
              }
              if (query_value(r, "library") == "missing") {
                for (const auto& library : world.libraries()) {
                  if (!library.on_linux || library.natives) continue;
                  world.host(veltrin::testing::WorldHost::libraries)
                      .on("GET", library.file.path, Reply::text(404, "not here"));
                  break;
                }
              }
              return Reply::json(200, {{"build", build.load()}, {"down", down.load()}});
            }));
    site.on("GET", "/world/requests", HttpsFixture::Handler([&](const RecordedRequest&) {
              json counts = json::object();
              for (const auto& [host, n] : world.request_counts()) counts[host] = n;
              counts["site"] = {{"feed", site.count("GET", kFeedPath)},
                                {"archive", site.count("GET", kPackPath)}};
              return Reply::json(200, counts);
            }));

    json builtin = world.builtin_values();
    builtin["web_base_url"] = site.base_url();
    const auto tmp = dir / "builtin.json.tmp";
    {
      std::ofstream out(tmp);
      out << builtin.dump() << "\n";
    }
    // Written aside and renamed, so whoever waits for the file never reads half of it.
    std::filesystem::rename(tmp, dir / "builtin.json");
    std::cout << "veltrin-world-service: site " << site.base_url() << std::endl;

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    while (!g_stop) usleep(100 * 1000);
  } catch (const std::exception& e) {
    std::cerr << "veltrin-world-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
