/*
 * Runs `apply_pack_files` over small pack and instance trees on disk and checks what it copies,
 * replaces, deletes, records and refuses. A typical test builds both trees, may write an index of
 * what an earlier pack version installed, applies a set of rules, then compares the resulting tree
 * and the digests in "pack-files.json". The index has to be written before the apply, because it
 * decides which unshipped files count as the pack's own and may go. Expected trees list whole
 * contents, so a file wrongly kept fails a test just as one wrongly deleted does. Later cases
 * cover links, leftovers of killed writes and permission failures, and the last test checks
 * `remove_file_forcing` by itself.
 */
#include "install/pack_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "install/file_tree.h"
#include "security/digest.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::as_unprivileged;
using testing::make_tree;
using testing::read_tree;
using testing::StepRecorder;
using testing::TempDir;
using testing::Tree;

// Goes through a real file so that the expected digest comes from `sha256_file_hex`, in the
// spelling the index is compared with.
std::string sha(const std::string& s) {
  TempDir d;
  testing::write_file(d / "f", s);
  return *sha256_file_hex(d / "f");
}

// The same call with a list of paths and false gives rules limited to those paths; see
// UpdatePathsRecordCopiesOnlyItsPaths.
UpdateRules builtin_rules() { return update_rules_from_paths({}, true); }

// The text must be valid JSON and a valid rule set: the result is dereferenced without a check, so
// this helper is not for testing rejected rules.
UpdateRules rules_from(const char* text) { return *parse_update_rules(json::parse(text)); }

// GoogleTest builds a new fixture object for each test, so trees and recorded steps are never
// shared between tests. The fixture only names the two folders; a test creates them itself,
// usually through `make_tree`.
class ApplyPackFiles : public ::testing::Test {
 protected:
  // `owned` names the top folders that a pack may neither fill nor empty; the default is enough
  // for the tests that put something under "libraries".
  Status apply(const UpdateRules& rules, std::vector<std::string> owned = {"libraries"}) {
    return apply_pack_files(pack_, inst_, rules, owned, steps_);
  }
  // Reads the file anew at each call and throws when it is absent or not JSON, so call it only
  // after an apply that succeeded.
  json index() const { return json::parse(testing::read_file(inst_ / "pack-files.json")); }
  // Stands in for an earlier install: `files` maps a path below the instance to the digest of the
  // version the pack placed there. Call it before `apply`; the apply replaces the file.
  void write_index(const json& files) {
    testing::write_file(inst_ / "pack-files.json", json{{"files", files}, {"version", 1}}.dump());
  }

  // Must stay declared above `pack_` and `inst_`, whose initialisers use it: members are
  // initialised in declaration order.
  TempDir dir_;
  fs::path pack_ = dir_ / "pack";
  fs::path inst_ = dir_ / "inst";
  StepRecorder steps_;
};

TEST_F(ApplyPackFiles, FirstInstallCopiesAndRecordsAllButPlayerFiles) {
  make_tree(pack_, {{"mods/a.jar", "A"},
                    {"config/options.txt", "deep"},
                    {"options.txt", "pack options"},
                    {"servers.dat", "pack servers"},
                    {"saves/w/level.dat", "pack world"},
                    {"libraries/x.jar", "lib"},
                    {".git/HEAD", "g"},
                    {"logs/latest.log", "log"},
                    {"README.txt", "r"}});
  ASSERT_TRUE(apply(builtin_rules()));
  // The index entry is compared with its own re-serialised content, which proves only that the
  // file exists in compact form; the next check covers what it says.
  EXPECT_EQ(read_tree(inst_), (Tree{{"mods/a.jar", "A"},
                                    {"config/options.txt", "deep"},
                                    {"options.txt", "pack options"},
                                    {"servers.dat", "pack servers"},
                                    {"README.txt", "r"},
                                    {"pack-files.json", index().dump()}}));
  // "options.txt" and "servers.dat" are copied but not recorded, so a later pack version that
  // drops them has no entry by which to delete them. Only the top-level name is special:
  // "config/options.txt" is recorded like an ordinary file.
  EXPECT_EQ(index(), (json{{"files",
                            {{"README.txt", sha("r")},
                             {"config/options.txt", sha("deep")},
                             {"mods/a.jar", sha("A")}}},
                           {"version", 1}}));
  // saves/w/level.dat is listed (and skipped); libraries, .git and logs are not.
  EXPECT_EQ(steps_.steps, (std::vector<std::pair<uint64_t, uint64_t>>{
                              {1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
}

// Ten instance files go in. Four are deleted (player.jar, A.jar, sub/old.jar and old.zip), six
// remain and shipped.zip is added, which makes the seven entries expected below.
TEST_F(ApplyPackFiles, UpdateUnderBuiltinRules) {
  make_tree(pack_, {{"mods/a.jar", "A2"},
                    {"mods/same.jar", "S"},
                    {"options.txt", "pack"},
                    {"resourcepacks/shipped.zip", "R"}});
  make_tree(inst_, {
                       {"mods/a.jar", "A1"},              // changed: replaced
                       {"mods/same.jar", "S"},            // unchanged: left
                       {"mods/player.jar", "P"},          // unshipped under replace: stale
                       {"mods/A.jar", "case"},            // a case-variant: stale on Linux
                       {"mods/sub/old.jar", "O"},         // stale; its folder is pruned
                       {"options.txt", "mine"},           // never overwritten
                       {"saves/w/level.dat", "world"},    // kept name
                       {"resourcepacks/own.zip", "own"},  // never recorded: the player's
                       {"resourcepacks/old.zip", "old"},  // recorded earlier: the pack's
                       {"config/x.toml", "x"},            // no pack file under config: stays
                   });
  // The one recorded file, with a digest that still matches. This entry alone makes old.zip go
  // while own.zip, in the same folder, stays.
  write_index({{"resourcepacks/old.zip", sha("old")}});
  ASSERT_TRUE(apply(builtin_rules()));
  Tree after = read_tree(inst_);
  // The index is taken out so that the comparison covers only the pack's and the player's files.
  after.erase("pack-files.json");
  EXPECT_EQ(after, (Tree{{"mods/a.jar", "A2"},
                         {"mods/same.jar", "S"},
                         {"options.txt", "mine"},
                         {"saves/w/level.dat", "world"},
                         {"resourcepacks/own.zip", "own"},
                         {"resourcepacks/shipped.zip", "R"},
                         {"config/x.toml", "x"}}));
  // Expected trees name files and links but not folders, so the pruning of the emptied folder
  // needs a check of its own.
  EXPECT_FALSE(fs::exists(inst_ / "mods/sub"));
}

// The embedded "tfg" rules: replace mods, add_missing six paths, keep 40 patterns.
TEST_F(ApplyPackFiles, EmbeddedTfgRulesGolden) {
  // Takes the first entry of "packs", so the order of packs in the embedded config matters to this
  // test.
  auto tfg = parse_update_rules(embedded_launcher_config()["packs"][0]["update_rules"]);
  ASSERT_TRUE(tfg);
  // A pattern added to or removed from the embedded rules stops the test here, before the tree
  // comparison could fail in a less obvious way.
  ASSERT_EQ(tfg->keep.size(), 40u);
  ASSERT_EQ(tfg->add_missing.size(), 6u);
  make_tree(pack_, {{"mods/gt.jar", "GT2"},
                    {"config/clickthrough.json", "pack"},
                    {"config/jei/jei-client.ini", "pack jei"},
                    {"config/xaero/minimap.txt", "pack xaero"},
                    {"config/gregtech.toml", "G2"},
                    {"config/new.toml", "N"},
                    {"local/ftbquests/client-config.snbt", "q"},
                    {"kubejs/startup.js", "K"},
                    {"options.txt", "pack options"}});
  make_tree(inst_, {{"mods/gt.jar", "GT1"},
                    {"mods/extra.jar", "E"},
                    {"config/clickthrough.json", "mine"},
                    {"config/jei/jei-client.ini", "my jei"},
                    {"config/gregtech.toml", "G1"},
                    {"config/dropped.toml", "D"},
                    {"config/edited.toml", "edited"},
                    {"config/xaero/old.txt", "X"},
                    {"kubejs/startup.js", "K0"}});
  // Three outcomes for recorded files the new pack lacks: dropped.toml still matches its digest
  // and goes; edited.toml does not match and stays; xaero/old.txt matches but stays all the same,
  // because a matching digest does not override a protected path.
  write_index({{"config/dropped.toml", sha("D")},
               {"config/edited.toml", sha("original")},
               {"config/xaero/old.txt", sha("X")}});
  ASSERT_TRUE(apply(*tfg));
  Tree after = read_tree(inst_);
  after.erase("pack-files.json");
  // mods/extra.jar is gone without ever having been recorded: under `replace`, being unshipped
  // beside a shipped mod is enough. A protected path can still receive a file it lacks, as
  // minimap.txt shows.
  EXPECT_EQ(after, (Tree{{"mods/gt.jar", "GT2"},
                         {"config/clickthrough.json", "mine"},
                         {"config/jei/jei-client.ini", "my jei"},
                         {"config/xaero/minimap.txt", "pack xaero"},
                         {"config/xaero/old.txt", "X"},
                         {"config/gregtech.toml", "G1"},  // add_missing by default: kept
                         {"config/new.toml", "N"},
                         {"config/edited.toml", "edited"},
                         {"local/ftbquests/client-config.snbt", "q"},
                         {"kubejs/startup.js", "K0"},
                         {"options.txt", "pack options"}}));
  json files = index()["files"];
  EXPECT_EQ(files.size(), 8u);  // all but options.txt
  // The digest recorded is that of the pack's version, though the instance still holds "G1". The
  // kept file therefore never matches its entry, and a later pack that drops this path will treat
  // it as edited and leave it.
  EXPECT_EQ(files["config/gregtech.toml"], sha("G2"));
  EXPECT_FALSE(files.contains("options.txt"));
}

// A path outside the list is neither copied nor cleaned: the pack's mods/a.jar does not arrive and
// mods/mine.jar stays. "servers.dat" arrives although it is not listed, but unrecorded. The
// absolute "/etc" neither fails the apply nor leaves an entry.
TEST_F(ApplyPackFiles, UpdatePathsRecordCopiesOnlyItsPaths) {
  auto rules = update_rules_from_paths({"config", "/etc"}, false);
  make_tree(pack_, {{"config/a.toml", "C"}, {"mods/a.jar", "M"}, {"servers.dat", "S"}});
  make_tree(inst_, {{"config/stale.toml", "s"}, {"mods/mine.jar", "m"}});
  ASSERT_TRUE(apply(rules));
  Tree after = read_tree(inst_);
  after.erase("pack-files.json");
  EXPECT_EQ(after, (Tree{{"config/a.toml", "C"}, {"mods/mine.jar", "m"}, {"servers.dat", "S"}}));
  EXPECT_EQ(index()["files"], (json{{"config/a.toml", sha("C")}}));
}

TEST_F(ApplyPackFiles, ReplacePatternsThatDeleteNothing) {
  // kubejs: no pack file of action replace under it; saves/**: a kept prefix; "*.txt" with a
  // keep on notes.txt.
  make_tree(pack_, {{"mods/a.jar", "A"}, {"b.txt", "B"}});
  // c.txt is the counterexample that does go: "*.txt" matches it, the shipped b.txt makes that
  // pattern apply, and no `keep` pattern covers it.
  make_tree(inst_, {{"kubejs/x.js", "x"}, {"saves/w", "w"}, {"notes.txt", "n"}, {"c.txt", "c"}});
  // No pattern names mods/a.jar, yet it is copied: a shipped file that no rule mentions is added
  // when missing.
  ASSERT_TRUE(apply(rules_from(R"({"replace": ["kubejs", "saves/**", "*.txt"],
                                 "keep": ["notes.txt"]})")));
  Tree after = read_tree(inst_);
  after.erase("pack-files.json");
  EXPECT_EQ(after, (Tree{{"kubejs/x.js", "x"},
                         {"saves/w", "w"},
                         {"notes.txt", "n"},
                         {"b.txt", "B"},
                         {"mods/a.jar", "A"}}));
}

// Only extra/deep/dropped.txt and upper.txt may go. The others each have one reason to stay:
// edited content, a `keep` rule, a player's folder name, an owned or ignored folder, or an index
// entry that is not usable.
TEST_F(ApplyPackFiles, DroppedFilesGoOnlyWhenUnchangedAndUnprotected) {
  make_tree(pack_, {{"mods/a.jar", "A"}});
  make_tree(inst_, {{"extra/deep/dropped.txt", "d"},
                    {"extra/edited.txt", "mine"},
                    {"kept/k.txt", "k"},
                    {"screenshots/s.png", "s"},
                    {"libraries/l.jar", "l"},
                    {".mixin.out/m", "m"},
                    {"upper.txt", "u"},
                    {"short.txt", "x"},
                    {"a*", "x"}});
  // upper.txt is deleted below, so digests have to be compared without regard to letter case.
  std::string upper = sha("u");
  for (auto& c : upper) c = char(toupper(c));
  // "../x" would lead out of the instance, "a*" is a file name that reads as a pattern, and the
  // digest of short.txt lacks its first digit. Such entries must delete nothing, and must not make
  // the apply fail either.
  write_index({{"extra/deep/dropped.txt", sha("d")},
               {"extra/edited.txt", sha("original")},
               {"kept/k.txt", sha("k")},
               {"screenshots/s.png", sha("s")},
               {"libraries/l.jar", sha("l")},
               {".mixin.out/m", sha("m")},
               {"upper.txt", upper},
               {"../x", sha("x")},
               {"a*", sha("x")},
               {"short.txt", sha("x").substr(1)}});
  // `replace` covers only "mods", so nothing outside it can be stale; a deletion elsewhere can
  // come only from the index.
  ASSERT_TRUE(apply(rules_from(R"({"replace": ["mods"], "keep": ["kept"]})")));
  Tree after = read_tree(inst_);
  after.erase("pack-files.json");
  EXPECT_EQ(after, (Tree{{"mods/a.jar", "A"},
                         {"extra/edited.txt", "mine"},
                         {"kept/k.txt", "k"},
                         {"screenshots/s.png", "s"},
                         {"libraries/l.jar", "l"},
                         {".mixin.out/m", "m"},
                         {"short.txt", "x"},
                         {"a*", "x"}}));
  // "extra" itself remains because edited.txt is still in it; pruning stops at the first folder
  // that is not empty.
  EXPECT_FALSE(fs::exists(inst_ / "extra/deep"));
}

// A pack that ships a file under the name of a folder in the instance: the folder goes only when
// this update would delete every file in it anyway (stale under a `replace` pattern, or recorded,
// unchanged and dropped); a folder holding anything of the player's stays whole and the install
// stops with a sentence naming it. For `keep` and `add_missing` a folder is something already
// there: it stays, and nothing is recorded for it.
TEST(ApplyPackFilesFolderInTheWay, GoesOnlyWhenTheUpdateMayDeleteAllOfIt) {
  // Keys of `inside` are relative to the folder named by `file`, while keys of `recorded` start at
  // the instance root: "w.zip" and "backups/w.zip" are the same file.
  struct Case {
    const char* name;
    const char* rules;  // empty: the built-in rules
    std::string file;   // the pack's file, and the instance's folder of that name
    Tree inside;        // what the folder holds
    Tree recorded;      // old index entries: path -> content of the recorded version
    bool goes;          // the folder makes room for the file
  };
  // Read the cases in pairs: config/c.toml/inner blocks the install under `merge` but goes under
  // `replace`, and backups/w.zip blocks it when edited or unrecorded but goes when it still
  // matches its entry.
  const Case cases[] = {
      {"player's resource packs", "", "resourcepacks", {{"mine.zip", "m"}}, {}, false},
      {"player's shader packs", "", "shaderpacks", {{"sub/s.zip", "s"}}, {}, false},
      {"player's backups (merge)", "", "backups", {{"w.zip", "w"}}, {}, false},
      {"merge keeps what it did not install",
       R"({"merge": ["config"]})",
       "config/c.toml",
       {{"inner", "i"}},
       {},
       false},
      {"a link inside", "", "kubejs", {{"link", ""}}, {}, false},
      {"an edited recorded file",
       "",
       "backups",
       {{"w.zip", "edited"}},
       {{"backups/w.zip", "w"}},
       false},
      {"the pack's own resource packs",
       "",
       "resourcepacks",
       {{"old.zip", "o"}},
       {{"resourcepacks/old.zip", "o"}},
       true},
      {"recorded and unchanged (merge)",
       "",
       "backups",
       {{"w.zip", "w"}, {"sub/x", "x"}},
       {{"backups/w.zip", "w"}, {"backups/sub/x", "x"}},
       true},
      {"stale under replace",
       R"({"replace": ["config"]})",
       "config/c.toml",
       {{"inner", "i"}},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path pack = dir / "pack", inst = dir / "inst";
    make_tree(pack, {{c.file, "pack file"}});
    for (const auto& [rel, content] : c.inside) {
      // The name "link" is a marker: it makes a symlink to a file beside the instance, and the
      // content given in the table is not used.
      if (rel == "link") {
        fs::create_directories(inst / c.file);
        testing::write_file(dir / "outside", "o");
        fs::create_symlink(dir / "outside", inst / c.file / rel);
      } else {
        testing::write_file(inst / c.file / rel, content);
      }
    }
    json files = json::object();
    for (const auto& [rel, content] : c.recorded) files[rel] = sha(content);
    testing::write_file(inst / "pack-files.json", json{{"files", files}, {"version", 1}}.dump());
    // Taken after the index is written, so the comparison for a refused install also shows that
    // the old index was left as it was.
    const Tree before = read_tree(inst);
    NoProgress none;
    Status st =
        apply_pack_files(pack, inst, *c.rules ? rules_from(c.rules) : builtin_rules(), {}, none);
    if (c.goes) {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(testing::read_file(inst / c.file), "pack file");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message,
                "На месте файла сборки стоит папка с твоими файлами: " + (inst / c.file).string() +
                    ". Перенеси её и попробуй снова");
      EXPECT_EQ(read_tree(inst), before);
    }
  }

  // `add_missing`: the folder is something already there.
  TempDir dir;
  // d.toml sits beside the blocked c.toml to show that the apply carries on past a name it leaves
  // alone.
  make_tree(dir / "pack", {{"config/c.toml", "C"}, {"config/d.toml", "D"}});
  make_tree(dir / "inst", {{"config/c.toml/inner", "i"}});
  NoProgress none;
  ASSERT_TRUE(apply_pack_files(dir / "pack", dir / "inst",
                               rules_from(R"({"add_missing": ["config"]})"), {}, none));
  EXPECT_EQ(read_tree(dir / "inst"),
            (Tree{{"config/c.toml/inner", "i"},
                  {"config/d.toml", "D"},
                  {"pack-files.json",
                   json{{"files", {{"config/d.toml", sha("D")}}}, {"version", 1}}.dump()}}));
}

TEST_F(ApplyPackFiles, EmptyPackDeletesRecordedFilesAndWritesEmptyIndex) {
  // The fixture does not create the folder, and `make_tree` is not called for a pack without
  // files.
  fs::create_directories(pack_);
  make_tree(inst_, {{"mods/a.jar", "A"}, {"mods/b.jar", "B"}});
  write_index({{"mods/a.jar", sha("A")}});
  ASSERT_TRUE(apply(builtin_rules()));
  EXPECT_TRUE(steps_.steps.empty());
  // b.jar lies under "mods" but stays: a `replace` pattern deletes unshipped files only when the
  // pack ships something under it. a.jar goes by its index entry instead. "files" must be written
  // as an empty object, not as null.
  EXPECT_EQ(read_tree(inst_),
            (Tree{{"mods/b.jar", "B"}, {"pack-files.json", R"({"files":{},"version":1})"}}));
}

// Links in the instance are the player's. A linked folder on a pack file's way is where the file
// goes, and stays a link; deletions never go through one; a link at a pack file's own name is
// replaced by the file (never written through) or, where the rules only add, left alone and not
// recorded.
TEST_F(ApplyPackFiles, CopiesGoThroughLinkedFoldersDeletionsNever) {
  make_tree(dir_ / "out", {{"cfg/c.toml", "outside"},
                           {"cfg/old.toml", "old"},
                           {"cfg/stale.toml", "stale"},
                           {"mods/stale.jar", "outside"},
                           {"file.jar", "outside"}});
  make_tree(pack_, {{"mods/a.jar", "A"},
                    {"config/c.toml", "C"},
                    {"config/sub/n.toml", "N"},
                    {"b/b.jar", "B"},
                    {"kept/k.toml", "K"}});
  // The control case: "b" is a real folder, so its unshipped keep.txt is deleted, while the
  // equally stale files behind the links survive.
  make_tree(inst_, {{"b/keep.txt", "k"}});
  fs::create_directory_symlink(dir_ / "out/cfg", inst_ / "config");
  fs::create_directories(inst_ / "mods");
  fs::create_directory_symlink(dir_ / "out/mods", inst_ / "mods/linked");
  fs::create_symlink(dir_ / "out/file.jar", inst_ / "mods/a.jar");
  fs::create_directories(inst_ / "kept");
  // The link dangles on purpose. A check that follows links would find nothing here and copy the
  // file; the link itself has to count as something already there.
  fs::create_symlink(dir_ / "out/missing", inst_ / "kept/k.toml");
  // old.toml is recorded, unchanged and no longer shipped, so only the link on its way keeps it
  // from being deleted.
  write_index({{"config/old.toml", sha("old")}});
  ASSERT_TRUE(
      apply(rules_from(R"({"replace": ["mods", "config", "b"], "add_missing": ["kept"]})")));
  EXPECT_EQ(read_tree(dir_ / "out"), (Tree{{"cfg/c.toml", "C"},
                                           {"cfg/old.toml", "old"},
                                           {"cfg/stale.toml", "stale"},
                                           {"cfg/sub/n.toml", "N"},
                                           {"mods/stale.jar", "outside"},
                                           {"file.jar", "outside"}}));
  Tree after = read_tree(inst_);
  after.erase("pack-files.json");
  EXPECT_EQ(after, (Tree{{"mods/a.jar", "A"},
                         {"mods/linked", "-> " + (dir_ / "out/mods").string()},
                         {"config", "-> " + (dir_ / "out/cfg").string()},
                         {"b/b.jar", "B"},
                         {"kept/k.toml", "-> " + (dir_ / "out/missing").string()}}));
  // kept/k.toml has no entry, since the pack placed nothing there; the files copied through the
  // config link are recorded under their instance paths.
  EXPECT_EQ(index()["files"], (json{{"b/b.jar", sha("B")},
                                    {"config/c.toml", sha("C")},
                                    {"config/sub/n.toml", sha("N")},
                                    {"mods/a.jar", sha("A")}}));
}

TEST_F(ApplyPackFiles, LeftoversOfKilledWritesGoAtTheNextWrite) {
  // What copies and index writes killed before their rename leave beside their targets goes when
  // a copy next goes into that folder; a link or a folder with such a name, and names the writers
  // never make, stay.
  make_tree(pack_, {{"config/a.toml", "A"}});
  testing::write_file(dir_ / "victim", "the victim's bytes");
  // The first three go. A copy's leftover is a dot, the target's name, ".veltrin-" and six letters
  // or digits; an index leftover ends in sixteen lower-case hex digits. No b.toml is shipped, so
  // leftovers are found by the form of the name and not by the files being copied now. The other
  // names each break the form in one place, except the folder, whose name fits.
  make_tree(inst_, {{"config/.a.toml.veltrin-Ab3xZ9", "part of a"},
                    {"config/.b.toml.veltrin-000000", "part of b"},
                    {"pack-files.json.tmp-0123456789abcdef", "part of the index"},
                    {"config/.a.toml.veltrin-Ab3xZ", "five"},
                    {"config/a.toml.veltrin-Ab3xZ9", "no dot"},
                    {"config/.a.toml.veltrin-Ab3x-9", "not alphanumeric"},
                    {"pack-files.json.tmp-0123456789ABCDEF", "upper-case"},
                    {"pack-files.json.tmp-0123456789abcde", "fifteen"},
                    {"other.json.tmp-0123456789abcdef", "another target's"},
                    {"config/.c.toml.veltrin-folder/x", "in a folder"}});
  // Both link names fit the leftover form exactly ("linked" has six letters), so only the file
  // type can spare them.
  fs::create_symlink(dir_ / "victim", inst_ / "config/.d.toml.veltrin-linked");
  fs::create_symlink(dir_ / "victim", inst_ / "pack-files.json.tmp-fedcba9876543210");
  ASSERT_TRUE(apply(rules_from(R"({"add_missing": ["config"]})")));
  EXPECT_EQ(read_tree(inst_),
            (Tree{{"config/a.toml", "A"},
                  {"config/.a.toml.veltrin-Ab3xZ", "five"},
                  {"config/a.toml.veltrin-Ab3xZ9", "no dot"},
                  {"config/.a.toml.veltrin-Ab3x-9", "not alphanumeric"},
                  {"pack-files.json.tmp-0123456789ABCDEF", "upper-case"},
                  {"pack-files.json.tmp-0123456789abcde", "fifteen"},
                  {"other.json.tmp-0123456789abcdef", "another target's"},
                  {"config/.c.toml.veltrin-folder/x", "in a folder"},
                  {"config/.d.toml.veltrin-linked", "-> " + (dir_ / "victim").string()},
                  {"pack-files.json.tmp-fedcba9876543210", "-> " + (dir_ / "victim").string()},
                  {"pack-files.json", index().dump()}}));
  EXPECT_EQ(testing::read_file(dir_ / "victim"), "the victim's bytes");
}

TEST_F(ApplyPackFiles, FailuresLeaveTheIndexAndNothingBesideIt) {
  // (How these failures read: install_file_failures_test.cc.)
  // A file where a folder of a pack file must go: the old index stays.
  make_tree(pack_, {{"config/sub/c.toml", "C"}});
  // The copy needs "config/sub" as a folder. After the failure the old index must survive, because
  // it still describes what was installed before.
  make_tree(inst_, {{"config/sub", "file"}, {"pack-files.json", "{}"}});
  EXPECT_FALSE(apply(rules_from(R"({"add_missing": ["config"]})")));
  EXPECT_EQ(testing::read_file(inst_ / "pack-files.json"), "{}");

  // The index cannot be written: a folder holds its name. Nothing is left beside it.
  fs::remove(inst_ / "config/sub");
  fs::remove(inst_ / "pack-files.json");
  // A file cannot be renamed over a folder, so the copies succeed and the last step, writing the
  // index, fails.
  fs::create_directories(inst_ / "pack-files.json/x");
  EXPECT_FALSE(apply(rules_from(R"({"add_missing": ["config"]})")));
  EXPECT_TRUE(fs::exists(inst_ / "pack-files.json/x"));
  for (const auto& e : fs::directory_iterator(inst_)) {
    EXPECT_EQ(e.path().filename().string().find("pack-files.json.tmp"), std::string::npos);
  }
}

TEST_F(ApplyPackFiles, UnreadablePackFileAndUndeletableStaleFile) {
  // Root passes permission checks, so the failures below can be provoked only by a process that
  // has given up root, and only root can do that.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  testing::open_to_all(dir_.path());
  make_tree(pack_, {{"mods/a.jar", "A"}});
  make_tree(inst_, {{"mods/stale.jar", "S"}});
  ::chmod((pack_ / "mods/a.jar").c_str(), 0);
  // Unprivileged: the pack file cannot be read and the instance's mods folder cannot be changed.
  std::string text = as_unprivileged([&] {
    NoProgress none;
    auto st = apply_pack_files(pack_, inst_, builtin_rules(), {}, none);
    // The outcome comes back as text, so that the comparison is made out here and not inside the
    // unprivileged run.
    return st ? std::string("ok") : st.error().message + "\n" + st.error().detail;
  });
  // Both failures are in place, yet the deletion is the one reported: stale files are removed
  // before a pack file is read. An unreadable pack file alone is tried next.
  EXPECT_EQ(text,
            "Не удалось удалить mods/stale.jar: нет доступа к файлу (закрой игру или проверь "
            "антивирус)\n" +
                (inst_ / "mods/stale.jar").string() + ": Permission denied (os error 13)");
  fs::create_directories(dir_ / "inst2");
  // An empty instance that the unprivileged run may write to: nothing has to be deleted, so the
  // apply gets as far as the unreadable pack file.
  ASSERT_EQ(::chown((dir_ / "inst2").c_str(), 65534, 65534), 0);
  text = as_unprivileged([&] {
    NoProgress none;
    auto st = apply_pack_files(pack_, dir_ / "inst2", builtin_rules(), {}, none);
    return st ? std::string("ok") : st.error().message;
  });
  EXPECT_EQ(text, "Не прочитан файл сборки mods/a.jar");
}

TEST(RemoveFileForcing, RetriesWithOwnerWriteAndRestoresModeOnFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  TempDir dir;
  testing::open_to_all(dir.path());
  // Removing a file needs write permission on its folder, not on the file. "locked" belongs to
  // root, so the unprivileged removal fails whatever the mode of f.
  fs::path f = dir / "locked/f";
  testing::write_file(f, "x");
  ::chmod(f.c_str(), 0444);
  // Read-only, so that a mode change reaching it through the link would show in the last `stat`;
  // `chmod` follows links.
  fs::path target = dir / "target";
  testing::write_file(target, "t");
  ::chmod(target.c_str(), 0444);
  fs::create_symlink(target, dir / "locked/link");
  std::string text = as_unprivileged([&] {
    Status removed = remove_file_forcing(f);
    return removed ? std::string("removed") : removed.error().message;
  });
  EXPECT_EQ(text, "Permission denied (os error 13)");
  struct stat st;
  ASSERT_EQ(::lstat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);  // nothing widened
  // A link goes as a link; its target keeps its mode.
  EXPECT_TRUE(remove_file_forcing(dir / "locked/link").ok());
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  // A file already gone counts as removed, so a caller need not check for it first.
  EXPECT_TRUE(remove_file_forcing(dir / "missing").ok());
}

}  // namespace
}  // namespace veltrin
