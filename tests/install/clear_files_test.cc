/*
 * Exercises the removal of a pack's files from an instance folder, first through clear_pack_files
 * on trees built in a temporary folder, then through clear_files_command, which works on the
 * instance under HOME and answers with JSON. Trees are compared whole after a clear, so a file
 * wrongly removed and a file wrongly spared both show up. The two permission tests run the clear
 * in an unprivileged child process and are skipped unless started as root.
 */
#include "install/clear_files.h"

#include <gtest/gtest.h>

#include "config/pack_meta_file.h"
#include "core/shared_state.h"
#include "install/file_tree.h"
#include "install/install_commands.h"
#include "install/pack_current.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::make_tree;
using testing::read_tree;
using testing::TempDir;
using testing::Tree;

// json::parse throws on malformed text, so a typo in a case fails the test instead of passing for
// a pack without rules.
std::optional<UpdateRules> clear_rules_of(const char* text) {
  return parse_update_rules(json::parse(text));
}

const Tree kInstance = {
    {"pack-meta.json", "{}"},
    {"pack-files.json", "{}"},
    {"mods/a.jar", "a"},
    {"mods/A.jar", "A"},  // another file on Linux: both go
    {"mods/sub/b.jar", "b"},
    {"mods/kept.jar", "k"},
    {"config/c.toml", "c"},
    {"config/keep.toml", "k"},
    {"config/merged/m.toml", "m"},
    {"kubejs/s.js", "s"},
    {"saves/w/level.dat", "w"},
    {"resourcepacks/r.zip", "r"},
    {"shaderpacks/s.zip", "s"},
    {"options.txt", "o"},
    {"notes.txt", "n"},
};

TEST(ClearPackFiles, RemovesWhatTheRulesOwn) {
  struct Case {
    const char* name;
    std::optional<UpdateRules> rules;
    Tree left;
  };
  // Left in place by every case, even the third, whose replace patterns name saves, resourcepacks
  // and *.txt.
  const Tree player = {{"saves/w/level.dat", "w"},
                       {"resourcepacks/r.zip", "r"},
                       {"shaderpacks/s.zip", "s"},
                       {"options.txt", "o"},
                       {"notes.txt", "n"}};
  // The argument is a copy, so each case gets a tree of its own with the player's entries added to
  // it.
  auto with = [&](Tree extra) {
    extra.insert(player.begin(), player.end());
    return extra;
  };
  // Of the 15 files the first case leaves 4 + 5 = 9 and removes 6: the two JSON records and the
  // four jars. The second leaves 3 + 5 = 8 and removes 7, since c.toml and s.js go too while
  // kept.jar stays. The third ends like the first: add_missing does not protect mods.
  const Case cases[] = {
      {"no rules: mods only", std::nullopt,
       with({{"config/c.toml", "c"},
             {"config/keep.toml", "k"},
             {"config/merged/m.toml", "m"},
             {"kubejs/s.js", "s"}})},
      {"replace config/*.toml and kubejs/**; mods goes whatever its action, but for keep",
       clear_rules_of(R"({"replace": ["config/*.toml", "kubejs/**"],
                    "merge": ["mods/sub", "config/merged"],
                    "keep": ["config/keep.toml", "mods/kept.jar"]})"),
       with({{"config/keep.toml", "k"}, {"config/merged/m.toml", "m"}, {"mods/kept.jar", "k"}})},
      {"prefixes that add no root",
       clear_rules_of(R"({"replace": ["**", "*.txt", "saves/**", "resourcepacks"],
                    "add_missing": ["mods"]})"),
       with({{"config/c.toml", "c"},
             {"config/keep.toml", "k"},
             {"config/merged/m.toml", "m"},
             {"kubejs/s.js", "s"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_tree(dir.path(), kInstance);
    auto removed = clear_pack_files(dir.path(), c.rules);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(read_tree(dir.path()), c.left);
    EXPECT_EQ(*removed, kInstance.size() - c.left.size());
  }
}

TEST(ClearPackFiles, PrunesEmptiedFoldersAndCountsEachFileOnce) {
  TempDir dir;
  make_tree(dir.path(), {{"mods/sub/a.jar", "a"}, {"config/c.toml", "c"}});
  // "mods" again as a replace pattern: the file is found twice, removed and counted once.
  auto removed =
      clear_pack_files(dir.path(), clear_rules_of(R"({"replace": ["mods", "mods/**"]})"));
  ASSERT_TRUE(removed);
  // Files alone are counted: the folders mods and mods/sub go as well, but add nothing.
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(dir / "mods"));
  EXPECT_TRUE(fs::exists(dir / "config/c.toml"));

  // A missing instance folder, or a file in its place: nothing to do.
  EXPECT_EQ(*clear_pack_files(dir / "missing", std::nullopt), 0u);
  EXPECT_EQ(*clear_pack_files(dir / "config/c.toml", std::nullopt), 0u);
}

TEST(ClearPackFiles, NeverFollowsLinks) {
  TempDir dir;
  make_tree(dir / "out", {{"mods/o.jar", "o"}, {"f.jar", "f"}});
  make_tree(dir / "inst", {{"mods/a.jar", "a"}, {"pack-meta.json", "{}"}});
  fs::create_directory_symlink(dir / "out/mods", dir / "inst/mods/linked");
  fs::create_symlink(dir / "out/f.jar", dir / "inst/mods/f.jar");
  fs::create_directory_symlink(dir / "out/mods", dir / "inst/config");
  // Taken before the clear, because a link followed by mistake would show as a loss on this side.
  const Tree outside = read_tree(dir / "out");
  auto removed =
      clear_pack_files(dir / "inst", clear_rules_of(R"({"replace": ["mods", "config"]})"));
  ASSERT_TRUE(removed);
  // These are a.jar and pack-meta.json. The three links are neither removed nor counted, not even
  // config, which a replace pattern names, and mods stays because two of them are still in it.
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(read_tree(dir / "out"), outside);
  EXPECT_EQ(read_tree(dir / "inst"), (Tree{{"mods/linked", "-> " + (dir / "out/mods").string()},
                                           {"mods/f.jar", "-> " + (dir / "out/f.jar").string()},
                                           {"config", "-> " + (dir / "out/mods").string()}}));
}

// A clear cut short (here by a file it cannot remove) leaves a pack that no longer counts as
// installed, even with ten jars still in "mods": the record goes before any of the pack's files.
TEST(ClearPackFiles, StopsAtAFileItCannotRemoveAfterTheRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  TempDir dir;
  // The child gives up root's rights and must still be able to enter the temporary folder.
  testing::open_to_all(dir.path());
  Tree files = {{"mods/a.jar", "a"}, {"mods/locked/b.jar", "b"}, {"pack-files.json", "{}"}};
  // z10 to z20 come after mods/locked/b.jar in byte order, so all eleven must still be there when
  // the clear stops at that file.
  for (int i = 10; i < 21; ++i) files["mods/z" + std::to_string(i) + ".jar"] = "z";
  make_tree(dir / "inst", files);
  ASSERT_TRUE(
      PackMetaFile(dir / "inst").write(PackMeta{"1.0", 1, "tfg", "TFG", "1.20.1", "47"}).ok());
  // Without this check the one after the clear would also pass for a pack that had never counted
  // as current.
  ASSERT_TRUE(pack_is_current(dir / "inst", "1.0", 1));
  // The instance folder and "mods" belong to the user; "mods/locked" does not.
  for (const char* p : {"inst", "inst/mods"}) {
    // Removing a file takes write permission on the folder that holds it, not on the file. User
    // 65534 can therefore remove a.jar, though root owns it, but not b.jar in root's folder.
    ASSERT_EQ(::chown((dir / p).c_str(), 65534, 65534), 0);
  }
  // Only text comes back from the child process, so the count or the error is flattened to a
  // string there and compared in the parent.
  std::string text = testing::as_unprivileged([&] {
    auto removed = clear_pack_files(dir / "inst", std::nullopt);
    return removed ? std::to_string(*removed)
                   : removed.error().message + "\n" + removed.error().detail;
  });
  EXPECT_EQ(text,
            "Не удалось удалить mods/locked/b.jar: нет доступа к файлу (закрой игру или проверь "
            "антивирус)\n" +
                (dir / "inst/mods/locked/b.jar").string() + ": Permission denied (os error 13)");
  EXPECT_FALSE(pack_is_current(dir / "inst", "1.0", 1));
  // The record first, then byte order: earlier files gone, later ones not tried.
  files.erase("mods/a.jar");
  // pack-meta.json was written apart from this table, so equality also proves that it is gone.
  // pack-files.json sorts after mods and is therefore still present.
  EXPECT_EQ(read_tree(dir / "inst"), files);
}

// The members depend on their order: home_ must exist before env_ points HOME at it and before
// inst_ is built from it. The shared state, job_busy included, is global to the process, so it is
// reset on both sides of each test.
class ClearFilesCommand : public ::testing::Test {
 protected:
  void SetUp() override { reset_shared_state_for_tests(); }
  void TearDown() override { reset_shared_state_for_tests(); }
  TempDir home_;
  testing::ScopedEnv env_{"HOME", home_.path().string()};
  fs::path inst_ = home_ / "Library/Application Support/Veltrin/instances/tfg";
};

TEST_F(ClearFilesCommand, AnswersCountAndStateAndReleasesTheFlag) {
  make_tree(inst_, {{"pack-meta.json", R"({"installed_version":"0.13.15","build":4})"},
                    {"mods/a.jar", "a"},
                    {"config/jei/jei-client.ini", "j"}});
  auto answer = clear_files_command(nullptr);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["ok"], true);
  // The record and the one jar. Since the record is gone, the state below reports an empty
  // installed version.
  EXPECT_EQ((*answer)["removed"], 2);
  EXPECT_EQ((*answer)["state"]["pack_id"], "tfg");
  EXPECT_EQ((*answer)["state"]["installed_version"], "");
  EXPECT_FALSE(job_busy.load());
  EXPECT_EQ(read_tree(inst_), (Tree{{"config/jei/jei-client.ini", "j"}}));
}

// The page gets the sentence; "launcher.log" gets it with the file and the system's words.
TEST_F(ClearFilesCommand, AFailureIsLoggedWithItsDetail) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  make_tree(inst_, {{"pack-meta.json", "{}"}, {"mods/a.jar", "a"}});
  testing::open_to_all(home_.path());
  for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
    // Everything below home_ goes to the child's user, so that it can remove the record and write
    // the log. lchown changes a link itself and not its target.
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown((inst_ / "mods").c_str(), 0, 0), 0);  // the player may not change "mods"
  const std::string text = testing::as_unprivileged([] {
    auto answer = clear_files_command(nullptr);
    return answer ? std::string("ok") : answer.error().message;
  });
  const std::string sentence =
      "Не удалось удалить mods/a.jar: нет доступа к файлу (закрой игру или проверь антивирус)";
  EXPECT_EQ(text, sentence);
  // Two levels up from instances/tfg is the Veltrin folder, where the log lies. The child has
  // already exited here, so its line is complete.
  EXPECT_NE(testing::read_file(inst_.parent_path().parent_path() / "launcher.log")
                .find("очистка файлов: " + sentence + " | подробности: " +
                      (inst_ / "mods/a.jar").string() + ": Permission denied (os error 13)\n"),
            std::string::npos);
}

TEST_F(ClearFilesCommand, RefusedWhileAJobRuns) {
  make_tree(inst_, {{"mods/a.jar", "a"}});
  job_busy = true;
  auto answer = clear_files_command(nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kJobBusyText);
  // The flag belongs to the running job: a refused command that cleared it would let another job
  // start beside that one.
  EXPECT_TRUE(job_busy.load());
  EXPECT_TRUE(fs::exists(inst_ / "mods/a.jar"));
}

}  // namespace
}  // namespace veltrin
