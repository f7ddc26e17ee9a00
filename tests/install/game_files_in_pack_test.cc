/*
 * Covers what an unpacked pack can bring besides its own list of files: game and Forge versions
 * from mmc-pack.json, overrides, and bundled game folders and runtimes. The tests call each
 * function directly on small trees in a temporary folder. copy_tree_changed gets the closest look,
 * with checks on what it skips, what it leaves alone and how it treats links. The later tests then
 * look at the rules and folder choices for overrides and bundled game files.
 */
#include "install/game_files_in_pack.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "install/file_tree.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::make_tree;
using testing::read_tree;
using testing::TempDir;
using testing::Tree;

TEST(ReadMmcPackComponents, LaterComponentWinsEmptyVersionIgnored) {
  struct Case {
    const char* file;
    const char* minecraft;
    const char* forge;
  };
  // A version counts only if it is a non-empty string, and it is taken as it stands, leading space
  // included. In the first case the empty string, the number 47 and the stray 5 are passed over,
  // so Forge keeps 47.4.13 while the second net.minecraft entry wins.
  const Case cases[] = {
      {R"({"components": [{"uid": "net.minecraft", "version": "1.19.2"},
                          {"uid": "net.minecraft", "version": " 1.20.4"},
                          {"uid": "net.minecraftforge", "version": ""},
                          {"uid": "net.minecraftforge", "version": 47},
                          5, {"uid": "other", "version": "9"}]})",
       " 1.20.4", "47.4.13"},
      {R"({"components": {"uid": "net.minecraft"}})", "1.20.1", "47.4.13"},
      {"not json", "1.20.1", "47.4.13"},
      {R"({"components": [{"uid": "net.minecraftforge", "version": "47.2.0"}]})", "1.20.1",
       "47.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    testing::write_file(dir / "mmc-pack.json", c.file);
    PackContext ctx;
    // These stand for the versions known beforehand. They must survive a file that is not JSON, or
    // whose components is not an array, as the call reports no error.
    ctx.minecraft_version = "1.20.1";
    ctx.forge_version = "47.4.13";
    read_mmc_pack_components(ctx, dir.path());
    EXPECT_EQ(ctx.minecraft_version, c.minecraft);
    EXPECT_EQ(ctx.forge_version, c.forge);
  }
}

TEST(GameOwnedFolders, AssetsOnlyWithObjectsOrIndexes) {
  TempDir dir;
  const std::vector<std::string> base = {"libraries", "versions", "runtime", "natives", "logs"};
  fs::create_directories(dir / "assets/other");
  // Vectors compare in order, so the sequence of the names is pinned as well, with assets last
  // when it is there. An assets folder holding only "other" does not count.
  EXPECT_EQ(game_owned_folders(dir.path()), base);
  fs::create_directories(dir / "assets/indexes");
  auto with_assets = base;
  with_assets.push_back("assets");
  EXPECT_EQ(game_owned_folders(dir.path()), with_assets);
  // Pins just the size of the list: adding or dropping a name fails here.
  EXPECT_EQ(overrides_skip_names().size(), 20u);
}

TEST(CopyTreeChanged, CopiesMissingAndChangedOnly) {
  TempDir dir;
  // Old and new b.txt are both 4 bytes long, so a comparison by size alone would miss the change.
  // .git and __MACOSX are skipped without being in the list passed below. The name "saves" is
  // matched at any depth but in its exact case, so c/saves stays out and Saves is copied.
  make_tree(dir / "src", {{"a.txt", "same"},
                          {"b.txt", "new!"},
                          {"c/d.txt", "d"},
                          {".git/x", "g"},
                          {"__MACOSX/y", "m"},
                          {"c/saves/s", "s"},
                          {"Saves/s", "S"}});
  make_tree(dir / "dst", {{"a.txt", "same"}, {"b.txt", "old!"}, {"extra", "e"}});
  // Read before the copy: an unchanged time afterwards shows that the equal file was not
  // rewritten. The file "extra" likewise shows that nothing is deleted from the target.
  const auto before = fs::last_write_time(dir / "dst/a.txt");
  ASSERT_TRUE(copy_tree_changed(dir / "src", dir / "dst", {"saves"}));
  EXPECT_EQ(read_tree(dir / "dst"), (Tree{{"a.txt", "same"},
                                          {"b.txt", "new!"},
                                          {"c/d.txt", "d"},
                                          {"Saves/s", "S"},
                                          {"extra", "e"}}));
  EXPECT_EQ(fs::last_write_time(dir / "dst/a.txt"), before);  // not copied again

  // A folder where a file must go (more failures in install_file_failures_test.cc).
  make_tree(dir / "src2", {{"x", "x"}});
  // The inner folder keeps x from being empty, so it could not be swapped for the file without
  // losing something.
  fs::create_directories(dir / "dst2/x/inner");
  auto st = copy_tree_changed(dir / "src2", dir / "dst2", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "Не удалось скопировать файлы из сборки: на месте файла стоит папка");
}

// A linked folder of the source is never entered. A linked folder of the target is the player's:
// the copy goes into it and it stays a link. A link at a copied file's own name is replaced,
// never written through.
TEST(CopyTreeChanged, LinkedSourceFoldersSkippedLinkedTargetFoldersFollowed) {
  TempDir dir;
  make_tree(dir / "out", {{"o/secret", "outside"}, {"cfg/c.toml", "outside"}, {"f", "outside"}});
  make_tree(dir / "src", {{"config/c.toml", "C"}, {"config/sub/n.toml", "N"}, {"f", "F"}});
  fs::create_directory_symlink(dir / "out/o", dir / "src/linked");
  fs::create_directories(dir / "dst");
  fs::create_directory_symlink(dir / "out/cfg", dir / "dst/config");
  fs::create_symlink(dir / "out/f", dir / "dst/f");
  ASSERT_TRUE(copy_tree_changed(dir / "src", dir / "dst", {}));
  // Contents are checked on this side, because read_tree does not enter links. f keeps its old
  // text here, while the target below has a regular file in place of its link.
  EXPECT_EQ(read_tree(dir / "out"), (Tree{{"o/secret", "outside"},
                                          {"cfg/c.toml", "C"},
                                          {"cfg/sub/n.toml", "N"},
                                          {"f", "outside"}}));
  EXPECT_EQ(read_tree(dir / "dst"),
            (Tree{{"config", "-> " + (dir / "out/cfg").string()}, {"f", "F"}}));
}

// The overrides follow the update rules like the pack's files: `keep` and kept user paths are
// never overwritten.
TEST(CopyPackOverrides, RespectsRulesAndKeptNames) {
  TempDir dir;
  auto rules = *parse_update_rules(
      json::parse(R"({"replace": ["mods"], "keep": ["config/keep.toml"], "merge": ["config"]})"));
  make_tree(dir / "x/overrides", {{"config/keep.toml", "pack"},
                                  {"config/x.toml", "pack x"},
                                  {"config/new.toml", "new"},
                                  {"saves/w/level.dat", "pack world"},
                                  {"options.txt", "pack options"},
                                  {"servers.dat", "pack servers"},
                                  {"libraries/l.jar", "l"},
                                  {"kubejs/k.js", "pack k"}});
  make_tree(dir / "inst", {{"config/keep.toml", "mine"},
                           {"config/x.toml", "old x"},
                           {"kubejs/k.js", "mine k"},
                           {"servers.dat", "my servers"}});
  ASSERT_TRUE(copy_pack_overrides(dir / "x", dir / "inst", rules));
  // The world and options.txt are left out although the instance has neither, so these names are
  // skipped outright and not merely protected from overwriting. libraries is skipped too, as a
  // folder of the game's own.
  EXPECT_EQ(read_tree(dir / "inst"), (Tree{{"config/keep.toml", "mine"},
                                           {"config/x.toml", "pack x"},
                                           {"config/new.toml", "new"},
                                           {"kubejs/k.js", "mine k"},  // add_missing by default
                                           {"servers.dat", "my servers"}}));

  // Without a "mods" or "config" folder the overrides are ignored.
  make_tree(dir / "y/overrides", {{"kubejs/k.js", "k"}});
  // Still a success: having nothing to copy is no error, and the target folder is not even
  // created.
  ASSERT_TRUE(copy_pack_overrides(dir / "y", dir / "inst2", rules));
  EXPECT_FALSE(fs::exists(dir / "inst2"));
}

TEST(InstallBundledGameFiles, TakesOverGameFoldersAndRuntimes) {
  TempDir dir;
  // A folder qualifies through game folders, as the first two do, or through a bundled Java, as
  // pack does with jre and java. "other" has neither.
  make_tree(dir / "x", {{"minecraft/libraries/l.jar", "L"},
                        {".minecraft/versions/v/v.json", "V"},
                        {"pack/jre/bin/java", "jre"},
                        {"pack/jre/lib/a", "jre a"},
                        {"pack/java/bin/java", "java"},
                        {"pack/mods/m.jar", "not game files"},
                        {"other/readme", "r"}});
  const std::vector<fs::path> folders = find_bundled_game_folders(dir / "x");
  // Compared as a set, so the order in which the folders are found does not matter. The size check
  // that follows catches a duplicate, which the set would hide.
  EXPECT_EQ(std::set<fs::path>(folders.begin(), folders.end()),
            (std::set<fs::path>{dir / "x/minecraft", dir / "x/.minecraft", dir / "x/pack"}));
  EXPECT_EQ(folders.size(), 3u);
  const Result<bool> first = install_bundled_game_files(folders, dir / "game");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // Both runtimes of pack end up merged in runtime/pack, named after the folder they came from. At
  // bin/java, which both have, the copy from java wins over the one from jre; lib/a comes from jre
  // alone.
  EXPECT_EQ(read_tree(dir / "game"), (Tree{{"libraries/l.jar", "L"},
                                           {"versions/v/v.json", "V"},
                                           {"runtime/pack/bin/java", "java"},
                                           {"runtime/pack/lib/a", "jre a"}}));

  // Whether it wrote a file of the game's own (libraries, versions, assets), which the game
  // files' step then checks again.
  const struct {
    const char* what;
    std::function<void()> change;
    bool wrote;
  } cases[] = {
      {"all equal", [] {}, false},
      {"only the runtime differs",
       [&] { testing::write_file(dir / "game/runtime/pack/lib/a", "other"); }, false},
      {"a library differs", [&] { testing::write_file(dir / "game/libraries/l.jar", "official"); },
       true},
      {"a version file is missing", [&] { fs::remove(dir / "game/versions/v/v.json"); }, true},
  };
  // The cases share one game folder, and each changes what the run before it left. The library is
  // therefore checked every time, not only after the case that damages it.
  for (const auto& c : cases) {
    c.change();
    const Result<bool> wrote = install_bundled_game_files(folders, dir / "game");
    ASSERT_TRUE(wrote) << c.what;
    EXPECT_EQ(*wrote, c.wrote) << c.what;
    EXPECT_EQ(testing::read_file(dir / "game/libraries/l.jar"), "L") << c.what;
  }

  // Nothing qualifies.
  make_tree(dir / "y", {{"mods/m.jar", "m"}});
  // A mods folder alone does not make a game folder.
  EXPECT_TRUE(find_bundled_game_folders(dir / "y").empty());

  // A failed copy ends the run (its wording: install_file_failures_test.cc).
  testing::write_file(dir / "game3/libraries", "a file");
  EXPECT_FALSE(install_bundled_game_files(folders, dir / "game3"));
}

}  // namespace
}  // namespace veltrin
