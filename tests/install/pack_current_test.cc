/*
 * Pins the rules that decide whether an instance directory holds a given pack version and build,
 * which file names count as jars, and how two versions are ordered. The readiness and counting
 * tests build real directories, with add_jars filling the mods folder. The name and version tests
 * are plain tables passed straight to the function under test. Readiness accepts only lower-case
 * jar names while counting accepts any case, so a change to the shared name rule touches both.
 */
#include "install/pack_current.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// The files are empty, so only their names can matter to the code under test. Numbering restarts
// at m0 on each call.
void add_jars(const fs::path& mods, int n, const std::string& ext) {
  fs::create_directories(mods);
  for (int i = 0; i < n; ++i) testing::write_file(mods / ("m" + std::to_string(i) + "." + ext), "");
}

// Every refused row departs from the first one in a single respect, so a failure points at one
// rule. For example, 3.0 is a JSON float rather than an integer, and a leading blank in the
// version is not trimmed away.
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
  // With neither a record nor a mods folder the answer is a plain false.
  testing::TempDir none;
  EXPECT_FALSE(pack_is_current(none.path(), "1.2", 3));
}

TEST(CountJarFiles, AnyCaseAnyKindButNotHiddenNames) {
  testing::TempDir dir;
  add_jars(dir / "mods", 3, "JAR");
  add_jars(dir / "mods", 2, "Jar");  // m0.Jar beside m0.JAR: names differ by case only
  fs::create_directory(dir / "mods" / "folder.jar");
  testing::write_file(dir / "mods" / ".jar", "");
  testing::write_file(dir / "mods" / "a.jar.disabled", "");
  testing::write_file(dir / "mods" / "jar", "");
  // Three JAR files, two Jar files and the directory folder.jar make 6; the other three names add
  // nothing. The total needs a case-sensitive file system, since otherwise m0.Jar and m0.JAR would
  // be one file.
  EXPECT_EQ(count_jar_files(dir / "mods"), 6u);
  EXPECT_EQ(count_jar_files(dir / "missing"), 0u);
}

// The one jar rule, in its two letter cases: the mods list and the readiness marker want "jar",
// counting a pack's or an instance's jars takes any case.
TEST(IsJarName, TheExtensionAfterTheLastDotThatDoesNotStartTheName) {
  // {name, a jar in lower case, a jar in any case}
  const std::tuple<const char*, bool, bool> cases[] = {
      {"mod.jar", true, true}, {"Mod.JAR", false, true}, {"a.b.Jar", false, true},
      {".jar", false, false},  {"jar", false, false},    {"mod.jar.off", false, false},
      {"mod.", false, false},  {"..jar", true, true},    {"mod.jarx", false, false},
  };
  for (const auto& [name, exact, any_case] : cases) {
    EXPECT_EQ(is_jar_name(name, JarCase::kExact), exact) << name;
    EXPECT_EQ(is_jar_name(name, JarCase::kAnyCase), any_case) << name;
  }
}

// Digit runs compare as numbers, so 15 beats 9 although build 4 is below 9. A missing run equals
// zero: 1.0 ties with 1.0.0 and build 2 then beats 1, while the extra 2 in 0.13.10-2 makes it the
// greater. Names without digits fall through to the build.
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
