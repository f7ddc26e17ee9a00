#include "launch/version_profile.h"

#include <gtest/gtest.h>

#include "provision/version_document.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(VersionProfile, MergeCases) {
  struct Case {
    const char* name;
    const char* child;
    const char* parent;
    const char* profile;
  };
  const Case cases[] = {
      {"forge over the game version: parent's lists first, child's members replace",
       R"({"id":"1.20.1-forge-47.4.13","inheritsFrom":"1.20.1","mainClass":"forge.Main",
           "libraries":[{"name":"f:1"}],
           "arguments":{"game":["--launchTarget"],"jvm":["-Dforge"],"extra":[1]}})",
       R"({"id":"1.20.1","mainClass":"vanilla.Main","assetIndex":{"id":"5"},
           "libraries":[{"name":"v:1"},{"name":"v:2"}],
           "arguments":{"game":["--username"],"jvm":["-cp"],"default-user-jvm":[2]}})",
       R"({"id":"1.20.1-forge-47.4.13","inheritsFrom":"1.20.1","mainClass":"forge.Main",
           "assetIndex":{"id":"5"},
           "libraries":[{"name":"v:1"},{"name":"v:2"},{"name":"f:1"}],
           "arguments":{"game":["--username","--launchTarget"],"jvm":["-cp","-Dforge"],
                        "default-user-jvm":[2]}})"},
      {"empty parent (missing file): lists made, only game and jvm kept",
       R"({"inheritsFrom":"x","libraries":"none","arguments":{"game":["a"],"other":[1]}})", R"({})",
       R"({"inheritsFrom":"x","libraries":[],"arguments":{"game":["a"],"jvm":[]}})"},
      {"child's arguments not an object: the parent's value stays", R"({"arguments":"weird"})",
       R"({"arguments":{"game":["g"]}})", R"({"arguments":{"game":["g"]}})"},
      {"child's arguments not an object and none in the parent: an empty object",
       R"({"arguments":[1]})", R"({})", R"({"arguments":{}})"},
      {"parent's arguments not an object: kept, child's dropped", R"({"arguments":{"game":["c"]}})",
       R"({"arguments":"old"})", R"({"arguments":"old"})"},
      {"lists of the wrong kind on either side count as none",
       R"({"libraries":[{"name":"c"}],"arguments":{"game":"no","jvm":["j"]}})",
       R"({"libraries":{"a":1},"arguments":{"game":["g"],"jvm":7}})",
       R"({"libraries":[{"name":"c"}],"arguments":{"game":["g"],"jvm":["j"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_version_profile(json::parse(c.child), json::parse(c.parent)),
              json::parse(c.profile));
  }
}

TEST(VersionProfile, LoadFollowsOneLevelOfInheritance) {
  TempDir t;
  fs::path root = t.path();
  write_file(version_file_path(root, "1.20.1-forge-47.4.13"),
             R"({"inheritsFrom":"1.20.1","libraries":[{"name":"f"}]})");
  write_file(version_file_path(root, "1.20.1"),
             R"({"inheritsFrom":"base","libraries":[{"name":"v"}],"mainClass":"M"})");
  write_file(version_file_path(root, "base"), R"({"libraries":[{"name":"b"}],"base":true})");
  Result<json> p = load_version_profile(root, "1.20.1-forge-47.4.13");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, json::parse(R"({"inheritsFrom":"1.20.1","mainClass":"M",
                                "libraries":[{"name":"v"},{"name":"f"}]})"));
}

TEST(VersionProfile, LoadEdgeCases) {
  struct Case {
    const char* name;
    const char* version_file;            // nullptr: missing
    const char* parent_file;             // written as versions/p/p.json; nullptr: missing
    std::optional<const char*> profile;  // none: refused with "Нет v.json"
  };
  const Case cases[] = {
      {"missing version file", nullptr, nullptr, std::nullopt},
      {"unparsable", "{", nullptr, std::nullopt},
      {"not an object", R"([{"a":1}])", nullptr, std::nullopt},
      {"empty object", "{}", nullptr, std::nullopt},
      {"no inheritsFrom: unchanged", R"({"arguments":{"game":["g"],"x":1}})", nullptr,
       R"({"arguments":{"game":["g"],"x":1}})"},
      {"inheritsFrom not a text: unchanged", R"({"inheritsFrom":5,"arguments":{"x":1}})", nullptr,
       R"({"inheritsFrom":5,"arguments":{"x":1}})"},
      {"missing parent: merged with an empty object", R"({"inheritsFrom":"p","arguments":{"x":1}})",
       nullptr, R"({"inheritsFrom":"p","arguments":{"game":[],"jvm":[]}})"},
      {"parent holding a list: the child alone", R"({"inheritsFrom":"p","arguments":{"x":1}})",
       "[1,2]", R"({"inheritsFrom":"p","arguments":{"x":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    if (c.version_file) write_file(version_file_path(t.path(), "v"), c.version_file);
    if (c.parent_file) write_file(version_file_path(t.path(), "p"), c.parent_file);
    Result<json> p = load_version_profile(t.path(), "v");
    if (!c.profile) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message, "Нет v.json");
    } else {
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(*p, json::parse(*c.profile));
    }
  }
}

TEST(VersionProfile, ParentIdOutsideTheVersionsFolderCountsAsMissing) {
  TempDir t;
  write_file(version_file_path(t.path(), "v"), R"({"inheritsFrom":"../escape","main":1})");
  // Joined unchecked, versions/../escape/../escape.json would be this file.
  write_file(t / "escape.json", R"({"libraries":[{"name":"never"}]})");
  fs::create_directories(t / "escape");
  Result<json> p = load_version_profile(t.path(), "v");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, json::parse(R"({"inheritsFrom":"../escape","main":1})"));
}

TEST(VersionProfile, VersionNamesMustBePlainSegments) {
  EXPECT_EQ(forge_version_id("1.20.1", "47.4.13"), "1.20.1-forge-47.4.13");
  EXPECT_TRUE(check_launch_versions("1.20.1", "47.4.13").ok());
  EXPECT_TRUE(check_launch_versions("1.20.1-pre1", "47.4.13_beta").ok());
  struct Case {
    std::string mc, forge;
  };
  const Case refused[] = {
      {"../../..", "47"}, {"1.20.1", "x/../../../home"},
      {"1.20.1", "a\\b"}, {"..", "47"},
      {".", "47"},        {"", "47"},
      {"1.20.1", ""},     {"1.20.1", " 47"},
      {"C:", "47"},       {std::string("1\0x", 3), "47"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.mc + " / " + c.forge);
    Status s = check_launch_versions(c.mc, c.forge);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().message.starts_with("Недопустимая версия игры или Forge: "));
  }
}

}  // namespace
}  // namespace veltrin
