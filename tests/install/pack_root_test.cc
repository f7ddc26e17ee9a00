// The pack-root search and the folder names shown when it finds nothing.
#include "install/pack_root.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The extension is in capitals, so these tests also rely on a jar count that ignores case.
void jars(const fs::path& mods, int n) {
  fs::create_directories(mods);
  for (int i = 0; i < n; ++i) write_file(mods / ("m" + std::to_string(i) + ".JAR"), "");
}

// The sub-folders of `dir` in the order the system lists them.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_directory()) out.push_back(e.path().filename().string());
  return out;
}

// Every candidate has five jars, so the name alone can make the wrapper win over its three
// siblings.
TEST(FindPackRootTest, WrapperFoldersComeFirstWhateverTheListingOrder) {
  for (const char* wrapper : {"overrides", "minecraft", ".minecraft"}) {
    TempDir dir;
    for (const char* other : {"aaa", "zzz", "mmm"}) jars(dir / other / "mods", 5);
    jars(dir / wrapper / "mods", 5);
    EXPECT_EQ(find_pack_root(dir.path(), 0), dir / wrapper);
  }
  // "Overrides" is no wrapper: the listing order decides.
  TempDir dir;
  jars(dir / "Overrides" / "mods", 5);
  jars(dir / "zzz" / "mods", 5);
  // The expected folder is read from the disk because directory_iterator promises no order; a
  // fixed name would pass on some systems and fail on others.
  EXPECT_EQ(find_pack_root(dir.path(), 0), dir / listing(dir.path()).front());
}

// Each stage adds to the same tree. Three mods folders with four jars give nothing, a fifth-jar
// folder deeper down is then found, and the root wins once its own mods folder is large enough.
TEST(FindPackRootTest, FourJarsAreNotEnoughAndTheSearchGoesDeeper) {
  TempDir dir;
  jars(dir / "mods", 4);
  jars(dir / "overrides" / "mods", 4);
  jars(dir / "zzz" / "mods", 4);
  EXPECT_EQ(find_pack_root(dir.path(), 0), std::nullopt);
  jars(dir / "zzz" / "inner" / "mods", 5);
  EXPECT_EQ(find_pack_root(dir.path(), 0), dir / "zzz" / "inner");
  // Rewrites m0 to m3 and adds m4, which brings the folder to five jars, not nine.
  jars(dir / "mods", 5);
  EXPECT_EQ(find_pack_root(dir.path(), 0), dir.path());
}

// A pack root five folders below the start is still found; one at the sixth is not.
TEST(FindPackRootTest, FiveLevelsDownAndNoFurther) {
  TempDir dir;
  jars(dir / "1/2/3/4/5/mods", 5);
  EXPECT_EQ(find_pack_root(dir.path(), 0), dir / "1/2/3/4/5");
  TempDir deep;
  jars(deep / "1/2/3/4/5/6/mods", 5);
  EXPECT_EQ(find_pack_root(deep.path(), 0), std::nullopt);
  // Links to folders are followed.
  fs::create_directory_symlink(deep / "1/2/3/4/5/6", deep / "link");
  // Through the link the same mods folder is one level down, within reach. The result keeps the
  // link's path and is not resolved to the long one.
  EXPECT_EQ(find_pack_root(deep.path(), 0), deep / "link");
}

TEST(ListArchiveRootNamesTest, EightNamesDepthFirstThreeLevels) {
  TempDir ten;
  for (int i = 0; i < 10; ++i) fs::create_directory(ten / ("d" + std::to_string(i)));
  write_file(ten / "file.txt", "");
  std::vector<std::string> names = listing(ten.path());
  // Ten folders exist and eight names are shown, in listing order. The file file.txt is in neither
  // list, as listing() keeps folders.
  names.resize(8);
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  EXPECT_EQ(list_archive_root_names(ten.path()), joined);

  TempDir deep;
  fs::create_directories(deep / "a/b/c/d");
  // The fourth level, d, is left out.
  EXPECT_EQ(list_archive_root_names(deep.path()), "a, b, c");

  TempDir empty;
  write_file(empty / "only-a-file", "");
  // The text is Russian for "empty archive". Files do not count as content here, and a folder that
  // does not exist gives the same answer.
  EXPECT_EQ(list_archive_root_names(empty.path()), "пустой архив");
  EXPECT_EQ(list_archive_root_names(empty / "missing"), "пустой архив");

  TempDir odd;
  fs::create_directory(odd / "bad\xff");
  // The byte 0xff is not valid UTF-8, so it is shown as U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(list_archive_root_names(odd.path()), "bad\xef\xbf\xbd");
}

// Behaves as a sort comparator: true just for a wrapper against a non-wrapper, and false for two
// of a kind, so the name gives neither one priority.
TEST(WrapperDirFirstTest, OnlyAWrapperBeforeANonWrapper) {
  EXPECT_TRUE(wrapper_dir_first("/x/overrides", "/x/aaa"));
  EXPECT_FALSE(wrapper_dir_first("/x/overrides", "/x/minecraft"));
  EXPECT_FALSE(wrapper_dir_first("/x/aaa", "/x/overrides"));
  EXPECT_FALSE(wrapper_dir_first("/x/aaa", "/x/bbb"));
}

}  // namespace
}  // namespace veltrin
