/*
 * Checks the record that describes an installed pack, through temporary folders that hold a
 * pack-meta.json and a mods folder. The record is written, read back and compared, and jar files
 * are counted next to it, because a pack counts as current only when both the record and the jars
 * agree. Two readings of the same file are held apart: read_pack_meta forgives a padded version
 * and a bad build, while pack_is_current wants exact values. Version ordering is tested last and
 * needs no files.
 */
#include "install/pack_meta.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// Names run from m0 to m(n-1), so calls with different extensions add up, while a repeat with the
// same extension rewrites the same files.
void add_jars(const fs::path& mods, int n, const std::string& ext) {
  fs::create_directories(mods);
  for (int i = 0; i < n; ++i) testing::write_file(mods / ("m" + std::to_string(i) + "." + ext), "");
}

TEST(PackMeta, WritesOneSortedCompactLine) {
  testing::TempDir dir;
  PackMeta meta{"0.13.10", 4, "tfg", "TerraFirmaGreg", "1.20.1", "47.4.13"};
  ASSERT_TRUE(write_pack_meta(dir.path(), meta).ok());
  // Comparing the whole text pins sorted keys, no spaces, no final newline and a numeric build.
  // The layout "5" is not among the six values in meta; the writer adds it.
  EXPECT_EQ(testing::read_file(dir / "pack-meta.json"),
            R"({"build":4,"forge":"47.4.13","id":"tfg","installed_version":"0.13.10",)"
            R"("layout":"5","minecraft":"1.20.1","name":"TerraFirmaGreg"})");
  // The record alone does not make a pack current, so the jars must be there before the next
  // check.
  add_jars(dir / "mods", 10, "jar");
  EXPECT_TRUE(pack_is_current(dir.path(), "0.13.10", 4));
  auto installed = read_pack_meta(dir.path());
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, "0.13.10");
  EXPECT_EQ(installed->build, 4);

  // A folder where the file goes is reported, not ignored.
  fs::remove(dir / "pack-meta.json");
  // The old file has to go first, since a folder cannot be created over it.
  fs::create_directory(dir / "pack-meta.json");
  EXPECT_FALSE(write_pack_meta(dir.path(), meta).ok());
}

// The first row is the one that passes; the rows below spoil one thing at a time. Nine jars, JAR
// in capitals, 3.0 or "3" for the build, a space before the version, and a layout that is a
// number, another text or absent each make the pack not current.
TEST(PackIsCurrent, NeedsTenLowerCaseJarsAndAnExactRecord) {
  struct Case {
    const char* meta;
    int jars;
    const char* ext;
    bool current;
  } cases[] = {
      {R"({"installed_version":"1.2","build":3,"layout":"5"})", 10, "jar", true},
      {R"({"installed_version":"1.2","build":3,"layout":"5"})", 9, "jar", false},
      {R"({"installed_version":"1.2","build":3,"layout":"5"})", 10, "JAR", false},
      {R"({"installed_version":"1.2","build":3.0,"layout":"5"})", 10, "jar", false},
      {R"({"installed_version":"1.2","build":"3","layout":"5"})", 10, "jar", false},
      {R"({"installed_version":" 1.2","build":3,"layout":"5"})", 10, "jar", false},
      {R"({"installed_version":"1.2","build":3,"layout":5})", 10, "jar", false},
      {R"({"installed_version":"1.2","build":3,"layout":"4"})", 10, "jar", false},
      {R"({"installed_version":"1.2","build":3})", 10, "jar", false},
      {R"(not json)", 10, "jar", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir / "pack-meta.json", c.meta);
    add_jars(dir / "mods", c.jars, c.ext);
    EXPECT_EQ(pack_is_current(dir.path(), "1.2", 3), c.current) << c.meta << " " << c.ext;
  }
  testing::TempDir none;
  EXPECT_FALSE(pack_is_current(none.path(), "1.2", 3));
}

// Without a usable text version the whole record is refused. With one, a build that is missing,
// text, written as 4.0 or one above INT64_MAX becomes 1, while -7 and INT64_MAX itself are kept.
TEST(ReadPackMeta, TrimsVersionAndDefaultsBuild) {
  struct Case {
    const char* meta;
    std::optional<std::string> version;
    // Not compared when version is nullopt; the 0 in those rows is filler.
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
    auto got = read_pack_meta(dir.path());
    // Stopping here on a mismatch keeps *c.version valid below: if got holds a value, the expected
    // version does too.
    ASSERT_EQ(got.has_value(), c.version.has_value()) << c.meta;
    if (got) {
      EXPECT_EQ(got->version, *c.version) << c.meta;
      EXPECT_EQ(got->build, c.build) << c.meta;
    }
  }
}

TEST(CountJarFiles, AnyCaseAnyKindButNotHiddenNames) {
  testing::TempDir dir;
  add_jars(dir / "mods", 3, "JAR");
  add_jars(dir / "mods", 2, "Jar");  // m0.Jar beside m0.JAR: names differ by case only
  fs::create_directory(dir / "mods" / "folder.jar");
  testing::write_file(dir / "mods" / ".jar", "");
  testing::write_file(dir / "mods" / "a.jar.disabled", "");
  testing::write_file(dir / "mods" / "jar", "");
  EXPECT_EQ(count_jar_files(dir / "mods"), 6u);
  EXPECT_EQ(count_jar_files(dir / "missing"), 0u);
}

TEST(CompareVersions, DigitRunsThenBuild) {
  struct Case {
    const char* v1;
    int64_t b1;
    const char* v2;
    int64_t b2;
    VersionOrder order;
  } cases[] = {
      {"0.13.15", 4, "0.13.9", 9, VersionOrder::kGreater},
      {"1.0", 2, "1.0.0", 1, VersionOrder::kGreater},
      {"beta-2", 1, "2", 1, VersionOrder::kEqual},
      {"0.13.10", 1, "0.13.10-2", 1, VersionOrder::kLess},
      {"v1.010", 1, "1.10", 1, VersionOrder::kEqual},
      {"release", 3, "beta", 5, VersionOrder::kLess},
      {"", -1, "x", -2, VersionOrder::kGreater},
      {"1.99999999999999999999999.2", 1, "1.2", 1, VersionOrder::kEqual},  // oversized run dropped
      {"18446744073709551615", 1, "18446744073709551614", 1, VersionOrder::kGreater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.v1, c.b1, c.v2, c.b2), c.order) << c.v1 << " vs " << c.v2;
  }
}

}  // namespace
}  // namespace veltrin
