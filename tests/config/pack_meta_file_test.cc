/*
 * Writes, reads and removes one pack's install record in a temporary folder, then feeds
 * hand-written records to the reader. The first test drives one PackMetaFile through a sequence of
 * states left by earlier steps: a fresh write, a folder in the way, a planted link, then removal.
 * The second gives each row a new folder, so no row sees another's file. Both read back through
 * `read().installed()`, which is empty when there is no usable record.
 */
#include "config/pack_meta_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

TEST(PackMeta, WritesOneSortedCompactLine) {
  testing::TempDir dir;
  PackMeta meta{"0.13.10", 4, "tfg", "TerraFirmaGreg", "1.20.1", "47.4.13"};
  const PackMetaFile file(dir.path());
  ASSERT_TRUE(file.write(meta).ok());
  // The keys come out in alphabetical order rather than in field order, and "layout" is added by
  // the writer, since `meta` has no such value. A changed key, order or space fails this
  // comparison.
  EXPECT_EQ(testing::read_file(dir / "pack-meta.json"),
            R"({"build":4,"forge":"47.4.13","id":"tfg","installed_version":"0.13.10",)"
            R"("layout":"5","minecraft":"1.20.1","name":"TerraFirmaGreg"})");
  const PackMetaRecord record = file.read();
  EXPECT_TRUE(record.records("0.13.10", 4));
  EXPECT_EQ(record.minecraft(), "1.20.1");
  EXPECT_EQ(record.forge(), "47.4.13");
  auto installed = record.installed();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, "0.13.10");
  EXPECT_EQ(installed->build, 4);

  // A folder where the file goes is reported, not ignored.
  fs::remove(dir / "pack-meta.json");
  fs::create_directory(dir / "pack-meta.json");
  // `file` was built before the folder appeared, so this also shows that one object can be used
  // again after the disk changes under it.
  Status refused = file.write(meta);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "Не удалось записать pack-meta.json: на месте файла стоит папка");
  EXPECT_EQ(refused.error().detail.find((dir / "pack-meta.json").string() + ": "), 0u);

  // A link planted at the record's name is replaced, never written through.
  fs::remove(dir / "pack-meta.json");
  testing::write_file(dir / "elsewhere", "theirs");
  fs::create_symlink(dir / "elsewhere", dir / "pack-meta.json");
  ASSERT_TRUE(file.write(meta).ok());
  EXPECT_EQ(testing::read_file(dir / "elsewhere"), "theirs");
  EXPECT_FALSE(fs::is_symlink(dir / "pack-meta.json"));
  EXPECT_TRUE(file.read().records("0.13.10", 4));

  // Removing it leaves no record; removing a missing one is no failure.
  fs::remove(dir / "pack-meta.json");
  ASSERT_TRUE(file.write(meta).ok());
  file.remove();
  EXPECT_FALSE(fs::exists(file.path()));
  file.remove();
  EXPECT_FALSE(file.read().installed());
  ASSERT_TRUE(file.write(meta).ok());
  // Unlike `remove()`, this variant reports an outcome, and a record that is already gone still
  // counts as success.
  EXPECT_TRUE(file.remove_durably());
  EXPECT_FALSE(fs::exists(file.path()));
  EXPECT_TRUE(file.remove_durably());
}

// The build falls back to 1 unless it is a JSON integer that fits int64_t: 4.0 is a floating
// number and 9223372036854775808 is INT64_MAX + 1, so both give 1. A negative integer is kept. A
// version that is blank after trimming, or not text, voids the whole record, even with a good
// build.
TEST(ReadPackMeta, TrimsVersionAndDefaultsBuild) {
  struct Case {
    const char* meta;
    std::optional<std::string> version;
    int64_t build;
  } cases[] = {
      {R"({"installed_version":" 1.2 ","build":-7})", "1.2", -7},
      {R"({"installed_version":"1.2","build":4.0})", "1.2", 1},
      {R"({"installed_version":"1.2","build":9223372036854775808})", "1.2", 1},
      {R"({"installed_version":"1.2","build":9223372036854775807})", "1.2", INT64_MAX},
      {R"({"installed_version":"1.2","build":"4"})", "1.2", 1},
      {R"({"installed_version":"1.2"})", "1.2", 1},
      {R"({"installed_version":"  ","build":4})", std::nullopt, 0},
      {R"({"installed_version":12,"build":4})", std::nullopt, 0},
      {R"(["installed_version"])", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"\xEF\xBB\xBF{\"installed_version\":\"1.2\"}", std::nullopt, 0},  // byte-order mark
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir / "pack-meta.json", c.meta);
    auto got = PackMetaFile(dir.path()).read().installed();
    // Stopping here on a mismatch keeps the lines below from dereferencing an empty `c.version`.
    ASSERT_EQ(got.has_value(), c.version.has_value()) << c.meta;
    if (got) {
      EXPECT_EQ(got->version, *c.version) << c.meta;
      EXPECT_EQ(got->build, c.build) << c.meta;
    }
  }
}

}  // namespace
}  // namespace veltrin
