// The game's version files, libraries and assets against the offline world: fetched once under
// their three stages, not fetched again when present, and documents that name unsafe paths or
// hashes, or plain http addresses, refused before anything is fetched from them or lands on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <iostream>

#include "core/file_io.h"
#include "core/json.h"
#include "download/batch.h"
#include "download/download_internal.h"
#include "net/http_failure.h"
#include "play/progress_stages.h"
#include "provision/game_files.h"
#include "provision/provision_world.h"
#include "security/digest.h"
#include "support/fake_disk.h"
#include "support/file_size_limit.h"
#include "support/https_fixture.h"
#include "support/peak_rss.h"
#include "support/range_faults.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::OfflineWorld;
using testing::Reply;
using testing::WorldHost;

constexpr std::string_view kNotFound = "Версия Minecraft не найдена";

class GameFilesTest : public testing::ProvisionWorld {
 protected:
  fs::path root() const { return ctx_.game_root; }
  fs::path version_dir() const { return root() / "versions" / ctx_.minecraft_version; }
  fs::path object_path(const std::string& hash) const {
    return root() / "assets" / "objects" / hash.substr(0, 2) / hash;
  }

  std::string install() {
    auto c = client();
    Status s = install_minecraft_version(app_, *c, ctx_, provision_stages().game_files);
    return s ? "" : s.error().message;
  }

  void serve_version(const json& doc) {
    world_.host(WorldHost::meta).serve_file(world_.version_file().path, doc.dump());
  }

  // Files below the test folder that are neither the world's scratch nor inside the game root.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& f : files_below(dir_.path())) {
      if (f.rfind("scratch/", 0) != 0 && f.rfind("data/minecraft/", 0) != 0) out.push_back(f);
    }
    return out;
  }
};

TEST_F(GameFilesTest, FetchesVersionLibrariesAndAssetsOnceAndKeepsWhatIsPresent) {
  ASSERT_EQ(install(), "");

  // The version file: the document, compact; the client jar by its SHA-1, in ranges.
  EXPECT_EQ(testing::read_file(version_dir() / "1.20.1.json"),
            dump_compact(world_.version_document()));
  EXPECT_EQ(sha1_file_hex(version_dir() / "1.20.1.jar"), world_.client_jar().sha1);
  size_t ranged = 0;
  for (const auto& r : world_.host(WorldHost::client).requests())
    ranged += r.header("Range") ? 1 : 0;
  EXPECT_GT(ranged, 1u);

  // The libraries this platform takes, and only those.
  size_t taken = 0;
  for (const auto& lib : world_.libraries()) {
    const fs::path p = root() / "libraries" / lib.path;
    EXPECT_EQ(fs::exists(p), lib.on_linux) << lib.name;
    if (lib.on_linux) {
      EXPECT_EQ(sha1_file_hex(p), lib.file.sha1) << lib.name;
      ++taken;
    }
  }
  EXPECT_EQ(world_.host(WorldHost::libraries).requests().size(), taken);

  // Every asset object; the two names that share a hash made one download.
  EXPECT_TRUE(fs::exists(root() / "assets" / "indexes" / "5.json"));
  for (const auto& a : world_.assets()) EXPECT_TRUE(fs::exists(object_path(a.hash))) << a.name;
  EXPECT_EQ(world_.host(WorldHost::resources).requests().size(), world_.unique_asset_objects());
  EXPECT_EQ(world_.unique_asset_objects(), world_.assets().size() - 1);
  EXPECT_TRUE(version_files_present(ctx_));
  EXPECT_TRUE(minecraft_version_complete(ctx_));

  // Progress: the three stage starts at 70, 73 and 78; values never go back and end at 89.
  auto events = progress();
  uint64_t last = 0;
  for (const auto& e : events) {
    const uint64_t v = e["value"];
    EXPECT_GE(v, last) << e;
    EXPECT_LE(v, 89u) << e;
    last = v;
  }
  EXPECT_EQ(
      events.front(),
      (json{{"text", "Загрузка Minecraft · 0%"}, {"value", 70}, {"max", 100}, {"network", true}}));
  auto has_start = [&](const std::string& text, int value) {
    for (const auto& e : events) {
      if (e == json{{"text", text}, {"value", value}, {"max", 100}, {"network", true}}) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_start("Загрузка библиотек · 0%", 73));
  EXPECT_TRUE(has_start("Загрузка ресурсов · 0%", 78));
  EXPECT_EQ(last, 89u);
  EXPECT_EQ(events.back()["text"].get<std::string>().rfind("Загрузка ресурсов · ", 0), 0u)
      << events.back();

  // One asset object goes: the step runs again, reads the two documents and fetches that object
  // alone; the jar, the libraries and the other objects are kept by their SHA-1.
  const std::string lost = world_.assets().front().hash;
  fs::remove(object_path(lost));
  EXPECT_FALSE(minecraft_version_complete(ctx_));
  world_.clear_requests();
  ASSERT_EQ(install(), "");
  EXPECT_EQ(world_.request_lines(), (std::vector<std::string>{
                                        "meta GET /mc/game/version_manifest_v2.json",
                                        "meta GET " + world_.version_file().path,
                                        "resources GET /" + lost.substr(0, 2) + "/" + lost,
                                    }));
  EXPECT_TRUE(minecraft_version_complete(ctx_));
}

TEST_F(GameFilesTest, UnknownVersionAndMissingClientJar) {
  ctx_.minecraft_version = "1.20.3";
  EXPECT_EQ(install(), kNotFound);
  EXPECT_FALSE(fs::exists(root()));  // nothing written

  ctx_.minecraft_version = "1.20.1";
  json doc = world_.version_document();
  doc["downloads"].erase("client");
  serve_version(doc);
  EXPECT_EQ(install(), "Нет client.jar");

  // Without an asset index the step ends after the libraries.
  doc = world_.version_document();
  doc.erase("assetIndex");
  serve_version(doc);
  world_.clear_requests();
  EXPECT_EQ(install(), "");
  EXPECT_EQ(world_.host(WorldHost::resources).requests().size(), 0u);
  EXPECT_FALSE(fs::exists(root() / "assets"));
}

TEST_F(GameFilesTest, ClientJarTheRangesBringDamagedIsFetchedAgainWhole) {
  ASSERT_EQ(install(), "");
  const fs::path jar = version_dir() / "1.20.1.jar";
  const std::string good = testing::read_file(jar);
  std::string bad = good;
  bad[bad.size() / 2] = char(bad[bad.size() / 2] ^ 1);
  // The ranged download brings a jar of the right size with one byte changed; plain requests
  // get the good jar, or the damaged one too.
  std::atomic<bool> whole_good{true};
  world_.host(WorldHost::client)
      .on("GET", world_.client_jar().path, [&](const testing::RecordedRequest& r) {
        if (const auto asked = testing::asked_range(r))
          return testing::range_reply(bad, asked->first, asked->second);
        return Reply::text(200, whole_good ? good : bad, "application/octet-stream");
      });
  auto plain_requests = [&] {
    size_t n = 0;
    for (const auto& r : world_.host(WorldHost::client).requests()) n += r.header("Range") ? 0 : 1;
    return n;
  };
  for (bool good_whole : {true, false}) {
    SCOPED_TRACE(good_whole ? "good whole jar" : "damaged everywhere");
    whole_good = good_whole;
    fs::remove(jar);
    world_.clear_requests();
    if (good_whole) {
      ASSERT_EQ(install(), "");
      EXPECT_EQ(sha1_file_hex(jar), world_.client_jar().sha1);
      EXPECT_EQ(plain_requests(), 1u);
    } else {
      EXPECT_EQ(install(), "Файл с сервера " + address_host(world_.client_jar().url) +
                               " скачался повреждённым: контрольная сумма SHA-1 не совпала. "
                               "Попробуй ещё раз.");
      EXPECT_EQ(plain_requests(), 3u);
      EXPECT_FALSE(fs::exists(jar));
    }
  }
}

// The version document with `count` more libraries of 10 bytes, each at a path 60 folders deep
// (within the bound of a path) of its own.
json deep_libraries(json doc, int count, const testing::HttpsFixture& host) {
  std::string deep;
  for (int i = 0; i < 58; ++i) deep += "d/";
  for (int i = 0; i < count; ++i) {
    const std::string name = "lib" + std::to_string(i);
    doc["libraries"].push_back({{"name", "veltrin:" + name + ":1"},
                                {"downloads",
                                 {{"artifact",
                                   {{"path", name + "/" + deep + name + ".jar"},
                                    {"url", host.url("/" + name + ".jar")},
                                    {"sha1", std::string(40, 'a')},
                                    {"size", 10}}}}}});
  }
  return doc;
}

// Hundreds of libraries, each at a path 60 folders deep, on a disk that can make fewer files and
// folders than they need: refused before any folder is made or any library requested, so the
// disk keeps its files for the next play.
TEST_F(GameFilesTest, LibraryFoldersMustFitBeforeAnyIsMade) {
  testing::FakeDisk disk;
  serve_version(deep_libraries(world_.version_document(), 300, world_.host(WorldHost::libraries)));
  disk.set_free(testing::FakeDisk::kPlenty, 10'000);
  const std::string error = install();
  EXPECT_TRUE(error.starts_with("Не хватает места на диске: файлов и папок в загрузке — "))
      << error;
  EXPECT_TRUE(
      error.ends_with(", а на диске можно создать ещё только 10000. Освободи место и "
                      "попробуй ещё раз."))
      << error;
  EXPECT_EQ(world_.host(WorldHost::libraries).requests().size(), 0u);
  EXPECT_FALSE(fs::exists(root() / "libraries" / "lib0"));
}

// An asset index of `count` distinct objects of 5 to 10 bytes with their true SHA-1s, served at
// "/tiny-{count}.json" as the version document's index (the objects themselves served when
// `serve_objects`).
void serve_tiny_index(testing::OfflineWorld& world, int count, bool serve_objects) {
  json index = {{"objects", json::object()}};
  for (int i = 0; i < count; ++i) {
    std::string bytes = std::to_string(i);  // distinct bytes: digits, then dots
    bytes.resize(std::max(bytes.size(), size_t(5 + i % 6)), '.');
    Sha1Stream d;
    d.update(bytes);
    const std::string hash = d.final_hex().value_or("");
    index["objects"]["veltrin/tiny/" + std::to_string(i)] = {{"hash", hash},
                                                             {"size", bytes.size()}};
    if (serve_objects)
      world.host(WorldHost::resources).serve_file("/" + hash.substr(0, 2) + "/" + hash, bytes);
  }
  const std::string text = index.dump();
  const std::string path = "/tiny-" + std::to_string(count) + ".json";
  json doc = world.version_document();
  doc["assetIndex"]["url"] = world.host(WorldHost::meta).url(path);
  doc["assetIndex"]["size"] = text.size();
  Sha1Stream d;
  d.update(text);
  doc["assetIndex"]["sha1"] = d.final_hex().value_or("");
  world.host(WorldHost::meta).serve_file(path, text);
  world.host(WorldHost::meta).serve_file(world.version_file().path, doc.dump());
}

// The disk spends at least a block on every file and every folder, whatever the bytes they
// declare: on a disk of 4 KiB blocks that spends them as the downloads write, 3,000 tiny assets
// (22 KB declared, 12 MB of blocks) and 300 libraries 60 folders deep (3 KB declared, 17,700
// folders) are refused before any request when their blocks would take the margin, and leave
// nothing; with room for their blocks the assets come and the margin holds.
TEST_F(GameFilesTest, TinyFilesAndFoldersTakeAWholeBlockEach) {
  ASSERT_EQ(install(), "");  // the world's own files in place
  testing::FakeDisk disk;
  disk.fill_in_blocks();
  const auto objects = [&] { return files_below(root() / "assets" / "objects").size(); };
  const size_t world_objects = objects();
  const struct {
    const char* name;
    std::function<void()> arrange;
    uint64_t free;
  } cases[] = {
      {"tiny assets", [&] { serve_tiny_index(world_, 3000, true); }, kDownloadMargin + (8 << 20)},
      {"deep library folders",
       [&] {
         serve_version(
             deep_libraries(world_.version_document(), 300, world_.host(WorldHost::libraries)));
       },
       kDownloadMargin + (60 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    world_.clear_requests();
    disk.set_free(c.free);
    const std::string error = install();
    EXPECT_TRUE(error.starts_with("Не хватает места на диске: загрузка займёт ")) << error;
    EXPECT_TRUE(error.ends_with(". Освободи место и попробуй ещё раз.")) << error;
    EXPECT_GE(disk.lowest_free(), c.free - (1 << 20));  // the asset index alone was written
    EXPECT_EQ(world_.host(WorldHost::resources).requests().size(), 0u);
    EXPECT_EQ(world_.host(WorldHost::libraries).requests().size(), 0u);
    EXPECT_EQ(objects(), world_objects);
    EXPECT_FALSE(fs::exists(root() / "libraries" / "lib0"));
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }

  // Room for the tiny assets' blocks and their folders: they come, and the margin is kept.
  serve_tiny_index(world_, 3000, true);
  disk.set_free(kDownloadMargin + ((3000 + 256) << 12) + (1 << 20));
  EXPECT_EQ(install(), "");
  EXPECT_EQ(objects(), world_objects + 3000);
  EXPECT_GE(disk.lowest_free(), kDownloadMargin);
}

// An index within every cap listing 150,000 tiny objects, on a disk of 256 MiB: refused before
// any request, and its jobs held in little memory on the way.
TEST_F(GameFilesTest, AHugeIndexOfTinyObjectsIsRefusedInLittleMemory) {
  ASSERT_EQ(install(), "");
  testing::FakeDisk disk;
  disk.fill_in_blocks();
  serve_tiny_index(world_, 150'000, false);
  world_.clear_requests();
  constexpr uint64_t kDisk = uint64_t{256} << 20;
  disk.set_free(kDisk);
  const testing::PeakRss memory;
  ASSERT_TRUE(memory.available());
  const std::string error = install();
  std::cout << "150,000 tiny objects: peak grew by " << (memory.grown() >> 20) << " MiB\n";
  EXPECT_TRUE(
      error.starts_with("Не хватает места на диске: загрузка займёт 1.1 МБ, вместе с "
                        "запасом нужно "))
      << error;
  EXPECT_GE(disk.lowest_free(), kDisk - kAssetIndexMaxBytes);  // the index alone was written
  EXPECT_EQ(world_.host(WorldHost::resources).requests().size(), 0u);
  EXPECT_EQ(strays(), std::vector<std::string>{});
  if (testing::kPeakRssMeaningful) {
    EXPECT_LT(memory.grown(), uint64_t{256} << 20);
  }
}

TEST_F(GameFilesTest, DocumentsWithUnsafePathsOrHashesAreRefused) {
  // A library whose path climbs out, one that is absolute, an index id that climbs out.
  const std::string escape = (dir_ / "escaped.jar").string();
  auto library_path = [&](const std::string& path) {
    json doc = world_.version_document();
    doc["libraries"][0]["downloads"]["artifact"]["path"] = path;
    return doc;
  };
  json index_escape = world_.version_document();
  index_escape["assetIndex"]["id"] = "../../../escaped";
  json index_slash = world_.version_document();
  index_slash["assetIndex"]["id"] = "sub/5";
  // Paths deeper or longer than any real library's: a document cannot have a tree of folders
  // made for each of its paths.
  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "d/";
  const std::string long_name(1030, 'n');
  // The player reads which document was refused and for what.
  const std::string path_refused = "Файл версии Minecraft отклонён: недопустимый путь библиотеки";
  const std::string id_refused =
      "Файл версии Minecraft отклонён: недопустимое имя индекса ресурсов";
  for (const auto& [doc, sentence] : std::vector<std::pair<json, std::string>>{
           {library_path("../../../escaped.jar"), path_refused},
           {library_path("com/../../../../escaped.jar"), path_refused},
           {library_path(escape), path_refused},
           {library_path("C:/escaped.jar"), path_refused},
           {index_escape, id_refused},
           {index_slash, id_refused},
           {library_path(deep + "x.jar"), path_refused},
           {library_path("com/" + long_name + ".jar"), path_refused}}) {
    SCOPED_TRACE(doc["assetIndex"]["id"].dump() + doc["libraries"][0].dump());
    fs::remove_all(root());
    serve_version(doc);
    world_.clear_requests();
    EXPECT_EQ(install(), sentence);
    EXPECT_FALSE(fs::exists(version_dir() / "1.20.1.json"));  // the document is not kept
    EXPECT_EQ(world_.host(WorldHost::client).requests().size(), 0u);
    EXPECT_EQ(world_.host(WorldHost::libraries).requests().size(), 0u);
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }

  // Asset hashes that are not 40 lower-case hex digits refuse the index before any object.
  json version = world_.version_document();
  version["assetIndex"].erase("sha1");
  version["assetIndex"].erase("size");
  serve_version(version);
  const std::string good = world_.assets().front().hash;
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (const std::string& hash : {std::string("../../../../../../escaped"), upper, good.substr(1),
                                  good + "0", std::string("zz") + good.substr(2)}) {
    SCOPED_TRACE(hash);
    json index = world_.asset_index();
    index["objects"]["minecraft/evil.ogg"] = {{"hash", hash}, {"size", 1}};
    world_.host(WorldHost::meta).serve_file(world_.asset_index_file().path, index.dump());
    fs::remove_all(root() / "assets");
    world_.clear_requests();
    EXPECT_EQ(install(), "Индекс ресурсов Minecraft отклонён: недопустимое имя файла ресурса");
    EXPECT_EQ(world_.host(WorldHost::resources).requests().size(), 0u);
    EXPECT_FALSE(minecraft_version_complete(ctx_));
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }

  // A game version that is no plain folder name is never looked up, even when listed: no
  // request at all, not even for the manifest.
  json manifest = world_.manifest();
  manifest["versions"].push_back({{"id", "../1.20.1"}, {"url", world_.version_file().url}});
  world_.host(WorldHost::meta).serve_file("/mc/game/version_manifest_v2.json", manifest.dump());
  ctx_.minecraft_version = "../1.20.1";
  fs::remove_all(root());
  world_.clear_requests();
  EXPECT_EQ(install(), kNotFound);
  EXPECT_EQ(world_.request_lines(), std::vector<std::string>{});
  EXPECT_FALSE(version_files_present(ctx_));
  EXPECT_FALSE(minecraft_version_complete(ctx_));
  EXPECT_EQ(strays(), std::vector<std::string>{});
}

// A digest that is there but is no SHA-1 (not 40 hex digits, or no text at all) fails its file
// with a sentence naming it: the server's bytes could not be checked, so they are not installed.
TEST_F(GameFilesTest, MalformedDigestsFailTheirFile) {
  const testing::WorldLibrary* taken = nullptr;
  for (const auto& lib : world_.libraries()) {
    if (lib.on_linux && !lib.natives) taken = &lib;
  }
  ASSERT_NE(taken, nullptr);
  const std::string lib_name = fs::path(taken->path).filename().string();
  auto with_library_sha1 = [&](const json& sha1) {
    json doc = world_.version_document();
    for (json& lib : doc["libraries"]) {
      if (lib["downloads"]["artifact"]["path"] == taken->path)
        lib["downloads"]["artifact"]["sha1"] = sha1;
    }
    return doc;
  };
  json jar_doc = world_.version_document();
  jar_doc["downloads"]["client"]["sha1"] = "xyz";
  json index_doc = world_.version_document();
  index_doc["assetIndex"]["sha1"] = world_.asset_index_file().sha1 + "0";

  struct Case {
    const char* what;
    json version;
    std::string error;
    fs::path never_there;
  };
  const Case cases[] = {
      {"library", with_library_sha1("not-a-sha1"),
       "Не скачалось 1: " + malformed_digest_sentence(lib_name),
       root() / "libraries" / taken->path},
      {"library, digest no text", with_library_sha1(42),
       "Не скачалось 1: " + malformed_digest_sentence(lib_name),
       root() / "libraries" / taken->path},
      {"client jar", jar_doc, malformed_digest_sentence("1.20.1.jar"),
       version_dir() / "1.20.1.jar"},
      {"asset index", index_doc, malformed_digest_sentence("5.json"),
       root() / "assets" / "indexes" / "5.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve_version(c.version);
    fs::remove_all(root());
    world_.clear_requests();
    EXPECT_EQ(install(), c.error);
    EXPECT_FALSE(fs::exists(c.never_there));
    EXPECT_FALSE(fs::exists(part_path(c.never_there)));
  }
  // The jar's digest is judged before anything is written or fetched.
  serve_version(jar_doc);
  fs::remove_all(root());
  world_.clear_requests();
  EXPECT_EQ(install(), malformed_digest_sentence("1.20.1.jar"));
  EXPECT_EQ(world_.host(WorldHost::client).requests().size(), 0u);
  EXPECT_FALSE(version_files_present(ctx_));
}

// Every file is held to the size its document declares, and a document without one to the cap
// of a JSON document: a longer body fails its attempt, whatever digest it comes with.
TEST_F(GameFilesTest, BodiesAreHeldToTheirDeclaredSizes) {
  const testing::WorldLibrary* taken = nullptr;
  for (const auto& lib : world_.libraries()) {
    if (lib.on_linux && !lib.natives) taken = &lib;
  }
  ASSERT_NE(taken, nullptr);
  // The library's host sends 4 MiB more than the document declares; its digest is not given,
  // so only the size can tell.
  testing::HttpsFixture& libraries = world_.host(WorldHost::libraries);
  libraries.serve_file("/long.jar", std::string(taken->file.size + (4u << 20), 'L'));
  json library_doc = world_.version_document();
  for (json& lib : library_doc["libraries"]) {
    if (lib["downloads"]["artifact"]["path"] != taken->path) continue;
    lib["downloads"]["artifact"].erase("sha1");
    lib["downloads"]["artifact"]["url"] = libraries.url("/long.jar");
  }
  // The asset index declares no size nor digest and comes 65 MiB long.
  json index_doc = world_.version_document();
  index_doc["assetIndex"].erase("size");
  index_doc["assetIndex"].erase("sha1");

  serve_version(library_doc);
  fs::remove_all(root());
  const std::string lib_error = install();
  EXPECT_TRUE(lib_error.starts_with("Не скачалось 1: Файл длиннее заявленного: ")) << lib_error;
  EXPECT_FALSE(fs::exists(root() / "libraries" / taken->path));
  EXPECT_FALSE(fs::exists(part_path(root() / "libraries" / taken->path)));

  serve_version(index_doc);
  world_.host(WorldHost::meta)
      .serve_file(world_.asset_index_file().path, "{" + std::string(65u << 20, ' ') + "}");
  fs::remove_all(root());
  const std::string index_error = install();
  EXPECT_EQ(index_error.rfind("Сервер ", 0), 0u) << index_error;
  EXPECT_NE(index_error.find("прислал ответ больше ожидаемого"), std::string::npos) << index_error;
  EXPECT_FALSE(fs::exists(root() / "assets" / "indexes" / "5.json"));
}

// `{"<key>":<open>"0":{},"1":{},...<close>}` (members) or `...{},{},...` (elements), as long as
// fits in `max_bytes`: a document of empty objects, the costliest values per byte to hold.
std::string empty_objects(std::string_view key, bool members, uint64_t max_bytes) {
  std::string text = "{\"" + std::string(key) + "\":" + (members ? "{" : "[");
  const size_t close = 2;
  for (uint64_t i = 0;; ++i) {
    const std::string next =
        (i == 0 ? "" : ",") + (members ? "\"" + std::to_string(i) + "\":" : "") + "{}";
    if (text.size() + next.size() + close > max_bytes) break;
    text += next;
  }
  return text + (members ? "}}" : "]}");
}

// Each game document is held to a cap near its real size and its reading to the reader's bound on
// values. A manifest or an asset index of empty objects within its cap is refused with its host's
// too-large sentence while this process grows by far less than 256 MiB; a manifest or version
// document past its cap likewise, and an index that declares a size past its cap before any
// request for it.
TEST_F(GameFilesTest, LargeDocumentsAreRefusedWithinBoundedMemory) {
  testing::HttpsFixture& meta = world_.host(WorldHost::meta);
  const std::string too_large =
      http_failure_sentence(HttpFailure::too_large, address_host(meta.url("/")));
  constexpr uint64_t kMemoryBound = 256u << 20;
  ASSERT_EQ(install(), "");  // the jar, the libraries and the assets in place: kept from now on

  const std::string manifest = empty_objects("versions", false, kVersionManifestMaxBytes);
  meta.serve_file(world_.manifest_file().path, manifest);
  {
    const testing::PeakRss memory;
    ASSERT_TRUE(memory.available());
    EXPECT_EQ(install(), too_large);
    std::cout << "manifest of empty objects: peak grew by " << (memory.grown() >> 20) << " MiB\n";
    if (testing::kPeakRssMeaningful) {
      EXPECT_LT(memory.grown(), kMemoryBound);
    }
  }
  meta.serve_file(world_.manifest_file().path,
                  "{\"versions\":[" + std::string(kVersionManifestMaxBytes, ' ') + "]}");
  EXPECT_EQ(install(), too_large);
  meta.serve_file(world_.manifest_file().path, world_.manifest().dump());

  json version = world_.version_document();
  version["padding"] = std::string(kVersionDocumentMaxBytes, ' ');
  serve_version(version);
  EXPECT_EQ(install(), too_large);

  // The index of empty objects, with its own size and digest.
  const std::string index = empty_objects("objects", true, kAssetIndexMaxBytes);
  testing::write_file(dir_ / "index.json", index);
  version = world_.version_document();
  version["assetIndex"]["size"] = index.size();
  version["assetIndex"]["sha1"] = *sha1_file_hex(dir_ / "index.json");
  serve_version(version);
  meta.serve_file(world_.asset_index_file().path, index);
  {
    const testing::PeakRss memory;
    ASSERT_TRUE(memory.available());
    EXPECT_EQ(install(), too_large);
    std::cout << "asset index of empty objects: peak grew by " << (memory.grown() >> 20)
              << " MiB\n";
    if (testing::kPeakRssMeaningful) {
      EXPECT_LT(memory.grown(), kMemoryBound);
    }
  }
  version["assetIndex"]["size"] = kAssetIndexMaxBytes + 1;
  serve_version(version);
  fs::remove(root() / "assets" / "indexes" / "5.json");
  world_.clear_requests();
  EXPECT_EQ(install(), too_large);
  EXPECT_TRUE(meta.requests("GET", world_.asset_index_file().path).empty());
  EXPECT_FALSE(fs::exists(root() / "assets" / "indexes" / "5.json"));
}

// A document within its caps takes no more room on disk than it came in, and a write that fails
// leaves the file before it whole.
TEST_F(GameFilesTest, TheVersionFileIsNoLargerThanTheDocumentAndWholeOrAsBefore) {
  const fs::path file = version_dir() / "1.20.1.json";
  // Nested 511 deep with 20,000 values at the bottom: an indent per level would make each of
  // them a line of a thousand spaces.
  std::string deep = world_.version_document().dump();
  deep.pop_back();
  deep += ",\"zz\":" + std::string(510, '[') + "0";
  for (int i = 0; i < 20'000; ++i) deep += ",0";
  deep += std::string(510, ']') + "}";
  world_.host(WorldHost::meta).serve_file(world_.version_file().path, deep);
  {
    const testing::PeakRss memory;
    ASSERT_EQ(install(), "");
    if (testing::kPeakRssMeaningful) {
      EXPECT_LT(memory.grown(), uint64_t{256} << 20);
    }
  }
  EXPECT_LE(regular_file_size(file).value_or(0), deep.size());
  EXPECT_EQ(json::parse(testing::read_file(file)), json::parse(deep));

  // A document the disk cannot take in full: the file stays as it was, with nothing beside it.
  const std::string before = testing::read_file(file);
  json version = world_.version_document();
  version["padding"] = std::string(256u << 10, ' ');
  serve_version(version);
  std::string failed;
  {
    const testing::ScopedFileSizeLimit limit(64u << 10);
    failed = install();
  }
  EXPECT_EQ(failed.rfind("Не удалось записать файл версии игры", 0), 0u) << failed;
  EXPECT_EQ(testing::read_file(file), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(version_dir())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.20.1.jar", "1.20.1.json"}));
}

TEST_F(GameFilesTest, PlainHttpAddressesAreRefusedBeforeAnyRequest) {
  // The same files on a plain http host: a request there would bring code nobody can trust.
  testing::HttpsFixture plain(testing::HttpsFixture::Options{.tls = false});
  const std::string http_url = plain.url("/code.jar");
  plain.serve_file("/code.jar", "PK not really a jar");
  const testing::WorldLibrary* taken = nullptr;
  for (const auto& lib : world_.libraries()) {
    if (lib.on_linux && !lib.natives) taken = &lib;
  }
  ASSERT_NE(taken, nullptr);

  json client_doc = world_.version_document();
  client_doc["downloads"]["client"]["url"] = http_url;
  json library_doc = world_.version_document();
  for (json& lib : library_doc["libraries"]) {
    if (lib["downloads"]["artifact"]["path"] == taken->path)
      lib["downloads"]["artifact"]["url"] = http_url;
  }
  json index_doc = world_.version_document();
  index_doc["assetIndex"]["url"] = http_url;
  json manifest = world_.manifest();
  for (json& v : manifest["versions"]) {
    if (v["id"] == ctx_.minecraft_version) v["url"] = http_url;
  }

  struct Case {
    const char* what;
    json version;
    json manifest;
  };
  for (const Case& c : {Case{"client jar", client_doc, world_.manifest()},
                        Case{"library", library_doc, world_.manifest()},
                        Case{"asset index", index_doc, world_.manifest()},
                        Case{"version document", world_.version_document(), manifest}}) {
    SCOPED_TRACE(c.what);
    serve_version(c.version);
    world_.host(WorldHost::meta).serve_file("/mc/game/version_manifest_v2.json", c.manifest.dump());
    fs::remove_all(root());
    world_.clear_requests();
    EXPECT_EQ(install(), "Ссылка на файл игры должна быть https://, а не " + http_url);
    EXPECT_EQ(plain.requests().size(), 0u);
    for (WorldHost h : {WorldHost::client, WorldHost::libraries, WorldHost::resources})
      EXPECT_EQ(world_.host(h).requests().size(), 0u) << testing::OfflineWorld::host_name(h);
    // Nothing written: no version file for a launch to read, no library for its class path.
    EXPECT_EQ(files_below(root()), std::vector<std::string>{});
    EXPECT_FALSE(version_files_present(ctx_));
  }
}

}  // namespace
}  // namespace veltrin
