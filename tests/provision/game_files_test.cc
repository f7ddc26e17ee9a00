// What the game-file step reads from disk and from an asset index, without a network: when a
// version counts as complete, and which asset jobs an index makes.
#include "provision/game_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "core/builtin.h"
#include "core/json.h"
#include "support/peak_rss.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Builds a 40-character lowercase hash: two hex digits of i % 256, then i in decimal padded to 38
// places. For i = 42 that is "2a", then 36 zeros and "42". The decimal part keeps hashes distinct
// even where the prefix repeats, as for 1 and 257. i must not be negative, or %02x prints eight
// digits and the result is cut at 40.
std::string hash_of(int i) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%02x%038d", i % 256, i);
  return buf;
}

// Lays out a game root in a temporary directory. Tests start from the sound state lay_out()
// writes, spoil one thing, then ask for the verdict.
class CompleteTest : public ::testing::Test {
 protected:
  CompleteTest() {
    ctx_.minecraft_version = "1.20.1";
    ctx_.game_root = dir_ / "minecraft";
  }
  // A version file naming index `id` with `n` objects, every object file present.
  void lay_out(int n, const std::string& id = "5") {
    // An explicit object, so that n = 0 would still write {} and not null.
    json objects = json::object();
    for (int i = 0; i < n; ++i) {
      const std::string h = hash_of(i);
      objects["name" + std::to_string(i)] = {{"hash", h}, {"size", 1}};
      write_file(object(h), "x");
    }
    write_version({{"id", "1.20.1"}, {"assetIndex", {{"id", id}}}});
    write_index(id, {{"objects", objects}});
  }
  // Objects are filed under the first two characters of their hash, so hash_of(42) lies in "2a".
  fs::path object(const std::string& h) const {
    return ctx_.game_root / "assets" / "objects" / h.substr(0, 2) / h;
  }
  // The path is fixed to 1.20.1 and does not follow ctx_, so a case can change the version asked
  // for while the file stays put.
  void write_version(const json& doc) {
    fs::create_directories(ctx_.game_root / "versions" / "1.20.1");
    write_file(ctx_.game_root / "versions" / "1.20.1" / "1.20.1.json", doc.dump());
  }
  void write_index(const std::string& id, const json& index) {
    fs::create_directories(ctx_.game_root / "assets" / "indexes");
    write_file(ctx_.game_root / "assets" / "indexes" / (id + ".json"), index.dump());
  }
  // Reads back the index on disk, so a case can alter one entry and keep the rest sound.
  json index(const std::string& id = "5") {
    return json::parse(testing::read_file(ctx_.game_root / "assets" / "indexes" / (id + ".json")));
  }

  TempDir dir_;
  PackContext ctx_;
};

// Exactly 100 objects are enough; the 99-object case in the next test holds the other side of that
// limit. Completeness does not depend on the client jar, while version_files_present() does.
TEST_F(CompleteTest, AHundredPresentObjectsMakeAVersionComplete) {
  lay_out(100);
  EXPECT_TRUE(minecraft_version_complete(ctx_));
  EXPECT_FALSE(version_files_present(ctx_));  // no client jar yet
  write_file(ctx_.game_root / "versions" / "1.20.1" / "1.20.1.jar", "jar");
  EXPECT_TRUE(version_files_present(ctx_));
}

TEST_F(CompleteTest, WhatMakesAVersionIncomplete) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"99 objects", [&] { lay_out(99); }},
      {"one object missing",
       [&] {
         lay_out(100);
         fs::remove(object(hash_of(42)));
       }},
      {"a hash in upper case",
       [&] {
         lay_out(100);
         json i = index();
         i["objects"]["name7"]["hash"] = "AB" + hash_of(7).substr(2);
         write_index("5", i);
       }},
      {"a hash that climbs out",
       [&] {
         lay_out(100);
         json i = index();
         i["objects"]["name7"]["hash"] = "../../../../../../etc/passwd";
         write_index("5", i);
       }},
      {"an entry without a hash",
       [&] {
         lay_out(100);
         json i = index();
         i["objects"]["name7"] = {{"size", 1}};
         write_index("5", i);
       }},
      {"an index id that climbs out", [&] { lay_out(100, "../5"); }},
      {"no index id",
       [&] {
         lay_out(100);
         // Overwrites only the version file; the index and all 100 objects stay in place.
         write_version({{"assetIndex", json::object()}});
       }},
      {"a game version that climbs out",
       [&] {
         lay_out(100);
         ctx_.minecraft_version = "../1.20.1";
       }},
      // Files past their caps count as unreadable, however sound the document in them.
      {"an index padded past its cap",
       [&] {
         lay_out(100);
         const fs::path file = ctx_.game_root / "assets" / "indexes" / "5.json";
         // Trailing spaces are legal JSON whitespace, so the document still parses and only its
         // length is wrong.
         write_file(file, index().dump() + std::string(kAssetIndexMaxBytes, ' '));
       }},
      {"a version file padded past its cap",
       [&] {
         lay_out(100);
         write_version(json{{"assetIndex", {{"id", "5"}}},
                            {"padding", std::string(kVersionDocumentMaxBytes, ' ')}});
       }},
  };
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from an empty root, since lay_out() only adds or overwrites files and would
    // leave an earlier case's behind.
    fs::remove_all(ctx_.game_root);
    // Undoes the case that changes the version; without this the cases after it would fail for
    // that reason and not their own.
    ctx_.minecraft_version = "1.20.1";
    arrange();
    EXPECT_FALSE(minecraft_version_complete(ctx_));
  }
}

// An index grown far past its cap on disk (a sparse file here) is judged without being read
// whole.
TEST_F(CompleteTest, AnIndexGrownOnDiskIsNotReadWhole) {
  lay_out(100);
  const fs::path file = ctx_.game_root / "assets" / "indexes" / "5.json";
  // Growing the file appends zero bytes after the sound document, up to 1 GiB.
  fs::resize_file(file, uint64_t{1} << 30);
  // Taken after the layout is written, so the growth measured is that of the check.
  const testing::PeakRss memory;
  ASSERT_TRUE(memory.available());
  EXPECT_FALSE(minecraft_version_complete(ctx_));
  std::cout << "index of 1 GiB: peak grew by " << (memory.grown() >> 20) << " MiB\n";
  // The bound is 256 MiB, a quarter of the file, and is asserted only where the peak reading means
  // something.
  if (testing::kPeakRssMeaningful) {
    EXPECT_LT(memory.grown(), uint64_t{256} << 20);
  }
}

// The one rule of a size a game document lists, Forge's version file included: a whole number
// of bytes, and a 0 beside the file's digest is no size.
TEST(ListedFileSize, AWholeNumberAndZeroBesideADigestIsNone) {
  const std::string sha1(40, 'a');
  struct Case {
    json value;  // null: absent
    std::optional<std::string> digest;
    std::optional<uint64_t> size;
  };
  // The zeros show the rule: beside a real digest 0 gives no size, but beside a blank or absent
  // digest it stands as 0. A negative, a fraction and a number in quotes give none.
  for (const Case& c :
       {Case{nullptr, sha1, std::nullopt}, Case{5, sha1, 5u}, Case{5, {}, 5u},
        Case{0, sha1, std::nullopt}, Case{0, "  ", 0u}, Case{0, {}, 0u}, Case{-1, {}, std::nullopt},
        Case{1.5, sha1, std::nullopt}, Case{"5", sha1, std::nullopt}}) {
    SCOPED_TRACE(c.value.dump() + " beside " + c.digest.value_or("no digest"));
    EXPECT_EQ(listed_file_size(c.value.is_null() ? nullptr : &c.value, c.digest), c.size);
  }
}

TEST(AssetJobs, OneJobPerHashInNameOrderAndBadHashesRefuseTheIndex) {
  testing::ScopedBuiltin host(json{{"resources_host", "127.0.0.1:9"}});
  const fs::path root = "/games/root";
  const std::string a = hash_of(1), b = hash_of(2);
  // The names are listed out of order on purpose. Sorted, "a/first.ogg" gives b first, then
  // "m/same-as-last.ogg" gives a, and "z/last.ogg" repeats a and adds no job. The last two entries
  // are skipped without refusing the index, whereas an entry without a hash makes a version
  // incomplete.
  const json objects = {{"z/last.ogg", {{"hash", a}}},
                        {"a/first.ogg", {{"hash", b}}},
                        {"m/same-as-last.ogg", {{"hash", a}}},
                        {"n/not-an-object", "text"},
                        {"o/no-hash", {{"size", 3}}}};
  auto jobs = collect_asset_jobs(objects, root);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].url, "https://127.0.0.1:9/" + b.substr(0, 2) + "/" + b);
  EXPECT_EQ((*jobs)[0].target, root / "assets" / "objects" / b.substr(0, 2) / b);
  EXPECT_EQ((*jobs)[0].sha1, b);
  EXPECT_FALSE((*jobs)[0].optional);
  EXPECT_EQ((*jobs)[1].sha1, a);

  // Three have the wrong length (2, 39 and 41); the other three keep 40 characters but hold one
  // that is not a lowercase hex digit.
  for (const std::string& bad : {std::string("ab"), a.substr(0, 39), a + "0", "../" + a.substr(3),
                                 "AB" + a.substr(2), " " + a.substr(1)}) {
    // A fresh copy each round, so a single bad hash among good entries is what refuses the whole
    // index.
    json with_bad = objects;
    with_bad["q/bad"] = {{"hash", bad}};
    auto refused = collect_asset_jobs(with_bad, root);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message,
              "Индекс ресурсов Minecraft отклонён: недопустимое имя файла ресурса");
  }
}

}  // namespace
}  // namespace veltrin
