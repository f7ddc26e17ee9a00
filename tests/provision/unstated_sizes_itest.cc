// Bodies whose size nobody states, on every road that fetches one (the pack, Java, Forge, the
// agent, a library, the client jar), against the offline world on a disk of 74 MiB free that fills
// as the downloads write: an endless body takes the disk down to the download margin and no
// further, stops with the room sentence after one request, and leaves nothing behind (a size of
// 0 that a document lists beside the file's digest states no size either). Beside them, a road
// whose document does state a size: an asset index declaring 12 MiB is refused before its
// request. With room to spare,
// the Forge installer and the agent stop at their own caps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "download/download_internal.h"
#include "install/pack_fetch.h"
#include "net/http_failure.h"
#include "play/progress_stages.h"
#include "provision/agent.h"
#include "provision/forge_install.h"
#include "provision/game_files.h"
#include "provision/java_provision.h"
#include "provision/provision_world.h"
#include "security/digest.h"
#include "support/fake_disk.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::FakeDisk;
using testing::HttpsFixture;
using testing::OfflineWorld;
using testing::RecordedRequest;
using testing::Reply;
using testing::WorldHost;

constexpr uint64_t kOneMiB = uint64_t{1} << 20;
// Room for what the roads fetch before the endless body (and a bound on what a runaway would
// write).
constexpr uint64_t kRoomy = 512 * kOneMiB;
// Room for the margin and two and a half growth steps: the third step no longer fits.
constexpr uint64_t kFree = kDownloadMargin + 10 * kOneMiB;
const std::string kNoRoom =
    "Не хватает места на диске: загрузка займёт 12 МБ, вместе с запасом нужно 76 МБ, а свободно "
    "74 МБ. Освободи место и попробуй ещё раз.";

std::string sha1_of(std::string_view bytes) {
  Sha1Stream d;
  d.update(bytes);
  return d.final_hex().value_or("");
}

const std::string kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const std::string kEmptyPath = "/da/" + kEmptySha1;

Reply endless_body() {
  Reply r = Reply::text(200, std::string(256 * 1024, 'e'), "application/octet-stream");
  r.endless = true;
  return r;
}

class UnstatedSizesTest : public testing::ProvisionWorld {
 protected:
  std::string pack() {
    Result<fs::path> got = download_and_extract_pack(app_, *client(), ctx_, install_stages().fetch);
    return got ? "" : got.error().message;
  }
  std::string java() {
    Status s = ensure_java17(app_, ctx_, java_stages());
    return s ? "" : s.error().message;
  }
  std::string forge() {
    Status s = install_forge(app_, *client(), ctx_, OfflineWorld::java(), provision_stages().forge);
    return s ? "" : s.error().message;
  }
  std::string agent() {
    Result<fs::path> got = ensure_authlib_injector(ctx_.cache_dir);
    return got ? "" : got.error().message;
  }
  std::string game_files() {
    Status s = install_minecraft_version(app_, *client(), ctx_, provision_stages().game_files);
    return s ? "" : s.error().message;
  }

  void serve_version(const json& doc) {
    world_.host(WorldHost::meta).serve_file(world_.version_file().path, doc.dump());
  }
  // The game files in place, then the version document `change` makes served instead.
  void game_files_with(const std::function<void(json&)>& change) {
    ASSERT_EQ(game_files(), "");
    json doc = world_.version_document();
    change(doc);
    serve_version(doc);
  }
  // The game files in place, then `index` served at `path` as the version document's asset index.
  void game_files_with_index(const json& index, const std::string& path) {
    const std::string text = index.dump();
    game_files_with([&](json& doc) {
      doc["assetIndex"]["url"] = world_.host(WorldHost::meta).url(path);
      doc["assetIndex"]["size"] = text.size();
      doc["assetIndex"]["sha1"] = sha1_of(text);
    });
    world_.host(WorldHost::meta).serve_file(path, text);
  }
  // A library this platform takes, in `doc` and in the world.
  json& linux_library(json& doc, const testing::WorldLibrary** lib = nullptr) {
    for (const auto& l : world_.libraries()) {
      if (!l.on_linux || l.natives) continue;
      for (json& entry : doc["libraries"]) {
        if (entry["downloads"]["artifact"]["path"] == l.path) {
          if (lib) *lib = &l;
          return entry["downloads"]["artifact"];
        }
      }
    }
    throw std::runtime_error("no library for this platform");
  }

  FakeDisk disk_;
};

struct Road {
  const char* what;
  // Serves the endless body (or the document naming it) and takes away what it replaces, with
  // room to spare; the endless body's host and path.
  std::function<void()> serve;
  WorldHost host;
  std::string path;
  std::function<std::string()> run;
  std::string error;  // the error, or its beginning when it ends with "..."
  size_t requests;    // of the endless body
};

TEST_F(UnstatedSizesTest, AnEndlessBodyStopsAtTheMarginOnEveryRoad) {
  use_world_pack();
  const std::string agent_path = world_.agent().path;
  const std::vector<Road> roads = {
      {"the pack, no size in the feed",
       [this] {
         world_.host(WorldHost::meta).on("GET", "/endless.zip", endless_body());
         ctx_.url = world_.host(WorldHost::meta).url("/endless.zip");
       },
       WorldHost::meta, "/endless.zip", [this] { return pack(); }, kNoRoom, 1},
      {"the pack, close-delimited",
       [this] {
         Reply r = endless_body();
         r.close_delimited = true;
         world_.host(WorldHost::meta).on("GET", "/endless.zip", r);
         ctx_.url = world_.host(WorldHost::meta).url("/endless.zip");
       },
       WorldHost::meta, "/endless.zip", [this] { return pack(); }, kNoRoom, 1},
      {"the pack, a probe answered 206 bytes 0-0/*",
       [this] {
         world_.host(WorldHost::meta)
             .on("GET", "/endless.zip", HttpsFixture::Handler([](const RecordedRequest& r) {
                   if (!r.header("Range")) return endless_body();
                   Reply probe = Reply::text(206, "e", "application/octet-stream");
                   probe.headers.emplace_back("Content-Range", "bytes 0-0/*");
                   return probe;
                 }));
         ctx_.url = world_.host(WorldHost::meta).url("/endless.zip");
       },
       WorldHost::meta, "/endless.zip", [this] { return pack(); }, kNoRoom, 2},
      {"Java, no size in the catalogue",
       [this] {
         json answer = world_.adoptium_answer();
         json& package = answer[0]["binary"]["package"];
         package.erase("size");
         package["link"] = world_.host(WorldHost::adoptium_binaries).url("/endless.tar.gz");
         world_.host(WorldHost::adoptium_api)
             .on("GET", "/v3/assets/latest/17/hotspot", Reply::json(200, answer));
         world_.host(WorldHost::adoptium_binaries).on("GET", "/endless.tar.gz", endless_body());
       },
       WorldHost::adoptium_binaries, "/endless.tar.gz", [this] { return java(); }, kNoRoom, 1},
      {"the Forge installer",
       [this] {
         world_.host(WorldHost::forge_maven)
             .on("GET", world_.forge_installer().path, endless_body());
       },
       WorldHost::forge_maven, world_.forge_installer().path, [this] { return forge(); }, kNoRoom,
       1},
      {"the agent",
       [this] { world_.host(WorldHost::agent).on("GET", world_.agent().path, endless_body()); },
       WorldHost::agent, agent_path, [this] { return agent(); },
       "Не удалось скачать authlib-injector: " + kNoRoom, 1},
      {"a library without a size",
       [this] {
         const testing::WorldLibrary* lib = nullptr;
         game_files_with([&](json& doc) {
           json& artifact = linux_library(doc, &lib);
           artifact.erase("size");
           artifact["url"] = world_.host(WorldHost::libraries).url("/endless.jar");
         });
         world_.host(WorldHost::libraries).on("GET", "/endless.jar", endless_body());
         fs::remove(ctx_.game_root / "libraries" / lib->path);
       },
       WorldHost::libraries, "/endless.jar", [this] { return game_files(); },
       "Не скачалось 1: " + kNoRoom, 1},
      {"the client jar without a size",
       [this] {
         game_files_with([&](json& doc) {
           doc["downloads"]["client"].erase("size");
           doc["downloads"]["client"]["url"] = world_.host(WorldHost::client).url("/endless.jar");
         });
         world_.host(WorldHost::client).on("GET", "/endless.jar", endless_body());
         fs::remove(ctx_.game_root / "versions" / "1.20.1" / "1.20.1.jar");
       },
       WorldHost::client, "/endless.jar", [this] { return game_files(); }, kNoRoom, 1},
      // A size of 0 beside the jar's digest is no size: the body is held to the margin alone.
      {"the client jar declaring size 0 beside its digest",
       [this] {
         game_files_with([&](json& doc) {
           doc["downloads"]["client"]["size"] = 0;
           doc["downloads"]["client"]["url"] = world_.host(WorldHost::client).url("/endless.jar");
         });
         world_.host(WorldHost::client).on("GET", "/endless.jar", endless_body());
         fs::remove(ctx_.game_root / "versions" / "1.20.1" / "1.20.1.jar");
       },
       WorldHost::client, "/endless.jar", [this] { return game_files(); }, kNoRoom, 1},
      {"an asset whose index says size 0 beside its hash",
       [this] {
         // An object of no bytes joins the index (its hash is that of no bytes).
         json index = world_.asset_index();
         index["objects"]["veltrin/empty.txt"] = {{"hash", kEmptySha1}, {"size", 0}};
         game_files_with_index(index, "/index-0.json");
         world_.host(WorldHost::resources).on("GET", kEmptyPath, endless_body());
       },
       WorldHost::resources, kEmptyPath, [this] { return game_files(); },
       "Не скачалось 1: " + kNoRoom, 1},
      // Within the index's own cap (a larger one is refused as too large before any request),
      // but more than the disk holds past the margin.
      {"an asset index declaring 12 MiB",
       [this] {
         game_files_with([&](json& doc) {
           doc["assetIndex"]["url"] = world_.host(WorldHost::meta).url("/endless.json");
           doc["assetIndex"]["size"] = 12 * kOneMiB;
         });
         world_.host(WorldHost::meta).on("GET", "/endless.json", endless_body());
         fs::remove(ctx_.game_root / "assets" / "indexes" / "5.json");
       },
       WorldHost::meta, "/endless.json", [this] { return game_files(); },
       "Не хватает места на диске: загрузка займёт 12 МБ...", 0},
  };
  disk_.fill_as_written();
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    fs::remove_all(data_);
    serve_version(world_.version_document());
    disk_.set_free(kRoomy);
    road.serve();
    if (HasFatalFailure()) return;
    const std::vector<std::string> before = files_below(data_);
    world_.clear_requests();
    disk_.set_free(kFree);

    const std::string error = road.run();
    if (road.error.ends_with("...")) {
      EXPECT_TRUE(error.starts_with(road.error.substr(0, road.error.size() - 3))) << error;
    } else {
      EXPECT_EQ(error, road.error);
    }
    EXPECT_GE(disk_.lowest_free(), kDownloadMargin);
    EXPECT_EQ(files_below(data_), before);
    EXPECT_EQ(world_.host(road.host).count("GET", road.path), road.requests);
  }
}

// The Forge installer and the agent never state their size, but are small by nature: with the
// disk to spare, an endless one stops at its cap (64 MiB, 16 MiB) after one request.
TEST_F(UnstatedSizesTest, FilesSmallByNatureStopAtTheirCap) {
  disk_.set_free(kRoomy);
  disk_.fill_as_written();
  HttpsFixture& maven = world_.host(WorldHost::forge_maven);
  maven.on("GET", world_.forge_installer().path, endless_body());
  HttpsFixture& agent_host = world_.host(WorldHost::agent);
  agent_host.on("GET", world_.agent().path, endless_body());
  const std::string too_large =
      http_failure_sentence(HttpFailure::too_large, address_host(maven.base_url()));

  EXPECT_EQ(forge(), too_large);
  EXPECT_EQ(maven.count("GET", world_.forge_installer().path), 1u);
  const uint64_t after_forge = disk_.lowest_free();
  EXPECT_GE(after_forge, kRoomy - 64 * kOneMiB);

  EXPECT_EQ(agent(),
            "Не удалось скачать authlib-injector: " +
                http_failure_sentence(HttpFailure::too_large, address_host(agent_host.base_url())));
  const uint64_t attempts = agent_host.count("GET", world_.agent().path);
  EXPECT_GE(attempts, 1u);
  EXPECT_GE(disk_.lowest_free(), after_forge - attempts * 16 * kOneMiB);
  EXPECT_EQ(files_below(data_), std::vector<std::string>{});
}

// A cap holds whatever length the server announces: a ranged probe naming 150 MiB, or a whole
// reply announcing it, is refused as too large before a byte of it is written.
TEST_F(UnstatedSizesTest, AnAnnouncedLengthPastTheCapIsRefusedUnread) {
  constexpr uint64_t kAnnounced = 150 * kOneMiB;
  Reply whole = Reply::text(200, std::string(256 * 1024, 'w'), "application/octet-stream");
  whole.announced_length = kAnnounced;
  const HttpsFixture::Handler ranged = [](const RecordedRequest& r) {
    if (!r.header("Range")) return endless_body();
    Reply part = Reply::text(206, "r", "application/octet-stream");
    part.headers.emplace_back("Content-Range", "bytes 0-0/" + std::to_string(kAnnounced));
    return part;
  };
  HttpsFixture& maven = world_.host(WorldHost::forge_maven);
  HttpsFixture& agent_host = world_.host(WorldHost::agent);
  const std::string forge_too_large =
      http_failure_sentence(HttpFailure::too_large, address_host(maven.base_url()));
  const std::string agent_too_large =
      "Не удалось скачать authlib-injector: " +
      http_failure_sentence(HttpFailure::too_large, address_host(agent_host.base_url()));
  disk_.fill_as_written();
  for (bool probe_ranged : {true, false}) {
    SCOPED_TRACE(probe_ranged ? "a ranged probe" : "a whole reply");
    disk_.set_free(kRoomy);
    world_.clear_requests();
    if (probe_ranged) {
      maven.on("GET", world_.forge_installer().path, ranged);
    } else {
      maven.on("GET", world_.forge_installer().path, whole);
    }
    EXPECT_EQ(forge(), forge_too_large);
    EXPECT_EQ(maven.count("GET", world_.forge_installer().path), 1u);
    EXPECT_EQ(disk_.lowest_free(), kRoomy);
    EXPECT_EQ(files_below(data_), std::vector<std::string>{});
  }
  // The agent's plain requests take no range: its whole reply announces the length.
  agent_host.on("GET", world_.agent().path, whole);
  EXPECT_EQ(agent(), agent_too_large);
  EXPECT_EQ(disk_.lowest_free(), kRoomy);
  EXPECT_EQ(files_below(data_), std::vector<std::string>{});
}

// Many bodies of unknown length side by side (200 assets without a size, served endless) take
// the disk down to the margin together and no further: each counts the room the others hold, and
// the room the batch found for a sized asset whose reply comes only once they have taken the disk
// near the margin.
TEST_F(UnstatedSizesTest, EndlessBodiesSideBySideKeepTheMarginTogether) {
  disk_.set_free(kRoomy);
  json index = world_.asset_index();
  for (int i = 0; i < 200; ++i) {
    const std::string hash = sha1_of("endless asset " + std::to_string(i));
    index["objects"]["veltrin/endless" + std::to_string(i)] = {{"hash", hash}};
    world_.host(WorldHost::resources)
        .on("GET", "/" + hash.substr(0, 2) + "/" + hash, endless_body());
  }
  const std::string late_body(8 * kOneMiB, 'l');
  const std::string late = sha1_of(late_body);
  index["objects"]["0/late"]  // first in name order: its worker starts with it
      = {{"hash", late}, {"size", late_body.size()}};
  constexpr uint64_t kNearMargin = kDownloadMargin + 16 * kOneMiB;
  world_.host(WorldHost::resources)
      .on("GET", "/" + late.substr(0, 2) + "/" + late, [&](const RecordedRequest&) {
        for (int i = 0; i < 2000 && disk_.lowest_free() >= kNearMargin; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Reply::text(200, late_body, "application/octet-stream");
      });
  game_files_with_index(index, "/index-200.json");
  std::vector<std::string> after = files_below(data_);
  after.push_back("minecraft/assets/objects/" + late.substr(0, 2) + "/" + late);
  std::sort(after.begin(), after.end());
  disk_.fill_as_written();
  disk_.set_free(kDownloadMargin + 24 * kOneMiB);

  const std::string error = game_files();
  EXPECT_TRUE(error.starts_with("Не скачалось ")) << error;
  EXPECT_NE(error.find("Не хватает места на диске"), std::string::npos) << error;
  EXPECT_GE(disk_.lowest_free(), kDownloadMargin);
  std::cout << "lowest free: " << disk_.lowest_free() << " bytes\n";
  EXPECT_EQ(files_below(data_), after);
}

}  // namespace
}  // namespace veltrin
