/*
 * Follows a pack's update rules from their JSON form to the decision made for a single path.
 * `parse_update_rules` or `update_rules_from_paths` builds four pattern lists and notes their
 * origin; `classify_pack_path` then matches a path against those lists, and the origin affects
 * what happens to a path that no list covers. The remaining tests cover the path helpers beside
 * this: glob matching, ignored and user-owned paths, literal prefixes and the check made before
 * deleting a file.
 */
#include "config/update_rules.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

using Strings = std::vector<std::string>;

TEST(ParseUpdateRules, ReadsTextsAndArraysNormalisedWithoutDuplicates) {
  // A list may be one text with a path per line or an array; both go through the same clean-up,
  // and unknown keys such as "other" are dropped.
  auto rules = parse_update_rules(json::parse(R"({
      "replace": "mods\r\nconfig\r\n\r\n",
      "merge": ["mods", "./mods/", "MODS", 5, null, "kubejs\\scripts"],
      "add_missing": "../x\n/abs\n  defaultconfigs  ",
      "keep": ["saves/**", "C:/x"],
      "other": ["ignored"]})"));
  ASSERT_TRUE(rules);
  // The carriage returns are trimmed from the line ends and the blank lines vanish, leaving two
  // paths.
  EXPECT_EQ(rules->replace, (Strings{"mods", "config"}));
  // "./mods/" normalises to "mods" and is dropped as a duplicate. "MODS" stays because duplicates
  // are compared with case, although matching ignores the case of ASCII letters. The number and
  // the null are skipped without spoiling the list, and the backslash becomes a slash.
  EXPECT_EQ(rules->merge, (Strings{"mods", "MODS", "kubejs/scripts"}));
  // Paths that climb out with ".." or start at the root are discarded, as is the drive path "C:/x"
  // in "keep"; a rule can't point outside the folder it applies to.
  EXPECT_EQ(rules->add_missing, (Strings{"defaultconfigs"}));
  EXPECT_EQ(rules->keep, (Strings{"saves/**"}));
  EXPECT_EQ(rules->origin, RulesOrigin::kPackRules);

  // Writing back and parsing again keeps the lists.
  json written = update_rules_to_json(*rules);
  // This compares the whole optional, origin included: the written JSON doesn't carry the origin,
  // and parsing sets it to kPackRules again.
  EXPECT_EQ(parse_update_rules(written), rules);
}

TEST(UpdateRules, ParsesTextsAndArraysAndRoundTrips) {
  auto rules = parse_update_rules(json{
      {"replace", "mods\r\nconfig\n\nmods\n../x"},
      {"keep", json::array({"saves", 5, " saves ", "xaero/**"})},
      {"merge", 7},
      {"other", "ignored"},
  });
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->replace, (std::vector<std::string>{"mods", "config"}));
  // Trimming comes before the duplicate check, so " saves " counts as a second "saves" and
  // disappears.
  EXPECT_EQ(rules->keep, (std::vector<std::string>{"saves", "xaero/**"}));
  EXPECT_TRUE(rules->merge.empty());
  EXPECT_EQ(rules->origin, RulesOrigin::kPackRules);
  json j = update_rules_to_json(*rules);
  EXPECT_EQ(
      j.dump(),
      R"({"add_missing":[],"keep":["saves","xaero/**"],"merge":[],"replace":["mods","config"]})");
  EXPECT_EQ(parse_update_rules(j), rules);

  EXPECT_EQ(parse_update_rules(json::array()), std::nullopt);
  // Neither the blank line nor "/" leaves a usable path, so every list ends up empty and the
  // result is no rules at all, not a rule set that matches nothing.
  EXPECT_EQ(parse_update_rules(json{{"replace", json::array()}, {"keep", "\n/"}}), std::nullopt);
}

TEST(ParseUpdateRules, NoneWhenNotAnObjectOrAllListsEmpty) {
  const char* none[] = {
      R"("mods")",
      "5",
      R"(["mods"])",
      "null",
      "{}",
      R"({"replace": []})",
      R"({"keep": ["/abs", "../x", 5]})",
      R"({"replace": 7, "merge": {"a": "b"}})",
      R"({"replace": "\n \n"})",
  };
  // The emptiness test applies after clean-up, so {"keep": ["/abs", "../x", 5]} is treated just
  // like {}.
  for (const char* v : none) EXPECT_FALSE(parse_update_rules(json::parse(v))) << v;
}

TEST(UpdateRulesToJson, WritesAllFourListsSorted) {
  UpdateRules rules;
  rules.keep = {"saves"};
  EXPECT_EQ(dump_compact(update_rules_to_json(rules)),
            R"({"add_missing":[],"keep":["saves"],"merge":[],"replace":[]})");
}

TEST(UpdateRulesFromPaths, BuiltinOrNormalisedPaths) {
  const Strings builtin(kBuiltinUpdateFolders.begin(), kBuiltinUpdateFolders.end());
  // Three things lead to the built-in folders: no paths, a fresh install whatever the paths say,
  // and a "*" entry anywhere in the list, even with spaces around it. {"config"} with `fresh` set
  // therefore loses its path.
  for (const auto& [paths, fresh] : std::vector<std::pair<Strings, bool>>{
           {{}, false}, {{"config"}, true}, {{"config", " * "}, false}, {{}, true}}) {
    auto r = update_rules_from_paths(paths, fresh);
    EXPECT_EQ(r.replace, builtin);
    EXPECT_EQ(r.origin, RulesOrigin::kBuiltinFolders);
    EXPECT_TRUE(r.merge.empty() && r.add_missing.empty() && r.keep.empty());
  }
  // "/etc" is dropped and "config/" becomes a second "config". Unlike the parsed lists, this one
  // keeps duplicates.
  auto r = update_rules_from_paths({"config", "/etc", "config/", "mods/*.jar"}, false);
  EXPECT_EQ(r.replace, (Strings{"config", "config", "mods/*.jar"}));  // duplicates kept
  EXPECT_EQ(r.origin, RulesOrigin::kUpdatePaths);

  // When no path survives, the rules stay empty and keep the kUpdatePaths origin. They don't fall
  // back to the built-in folders, which would update far more than was asked for. As a result mods
  // are skipped, while top-level options.txt and servers.dat are still copied if missing.
  auto empty = update_rules_from_paths({"/etc"}, false);
  EXPECT_TRUE(empty.replace.empty());
  EXPECT_EQ(empty.origin, RulesOrigin::kUpdatePaths);
  EXPECT_EQ(classify_pack_path(empty, "mods/a.jar"), PackFileAction::kSkip);
  EXPECT_EQ(classify_pack_path(empty, "options.txt"), PackFileAction::kCopyIfMissingUnrecorded);
  EXPECT_EQ(classify_pack_path(empty, "servers.dat"), PackFileAction::kCopyIfMissingUnrecorded);
}

TEST(GlobMatchPath, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"mods", "mods", true},
      {"mods", "MODS/A.JAR", true},
      {"mods", "modsx/a.jar", false},
      {"config", "config/forge/client.toml", true},
      {"*.jar", "a.jar", true},
      {"*.jar", "mods/a.jar", false},
      {"mods/*.jar", "mods/a.jar", true},
      {"mods/*.jar", "mods/a.jar/x", true},
      {"mods/*.jar", "mods/sub/a.jar", false},
      {"mods/**", "mods", true},
      {"mods/**", "mods/a/b/c", true},
      {"mods/**", "modsx", false},
      {"**", "a", true},
      {"**", "a/b/c", true},
      {"**", "", false},
      {"config/**/x.toml", "config/x.toml", true},
      {"config/**/x.toml", "config/a/b/x.toml", true},
      {"config/**/x.toml", "config/a/b/y.toml", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"?", "\xD0\xB6", false},  // one two-byte letter is two bytes
      {"??", "\xD0\xB6", true},
      {"\xD0\x96", "\xD0\xB6", false},  // only ASCII letters fold
      {"a**", "abc", true},             // "**" inside a segment is two "*"
      {"a**", "a/b", true},             // ...matching the leading folder "a"
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b", "xxaxxbxx", false},
      {"*", "", false},
      {"mods", "", false},
      {"mods", "//mods//", true},
      {"**/**/**/**/**/**/**/**/z", "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/y", false},
  };
  for (const auto& c : cases) {
    // The last row has many ways to spread its "**" segments over the path and no match, so a
    // matcher that tries each of them would stall here.
    EXPECT_EQ(glob_match_path(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
  }
  // A pathological segment pattern stays fast.
  EXPECT_FALSE(match_wildcard_segment(std::string(40, '*') + "b", std::string(10000, 'a')));
}

TEST(ClassifyPackPath, Table) {
  UpdateRules builtin = update_rules_from_paths({}, true);
  UpdateRules paths = update_rules_from_paths({"mods"}, false);
  // The dereference needs a non-empty result, which holds because the lists contain valid paths.
  // The table stores pointers to these three rule sets, so they must outlive it.
  UpdateRules own = *parse_update_rules(json::parse(
      R"({"replace": ["config"], "keep": ["config/keep.toml"], "merge": ["kubejs"],
          "add_missing": ["defaultconfigs"]})"));
  struct Case {
    const UpdateRules* rules;
    const char* path;
    PackFileAction action;
  } cases[] = {
      {&builtin, "mods/a.jar", PackFileAction::kReplace},
      {&builtin, "config/options.txt", PackFileAction::kReplace},
      {&builtin, "options.txt", PackFileAction::kCopyIfMissingUnrecorded},
      {&builtin, "SERVERS.DAT", PackFileAction::kCopyIfMissingUnrecorded},
      {&builtin, "options.txt/x", PackFileAction::kSkip},
      {&builtin, "saves/world/level.dat", PackFileAction::kSkip},
      {&builtin, "logs/latest.log", PackFileAction::kSkip},
      {&builtin, "pack-meta.json", PackFileAction::kSkip},
      {&builtin, "XAEROWAYPOINTS/x", PackFileAction::kSkip},
      {&builtin, "README.txt", PackFileAction::kMerge},
      {&builtin, "resourcepacks/x.zip", PackFileAction::kReplace},
      {&paths, "config/a.toml", PackFileAction::kSkip},
      {&paths, "mods/a.jar", PackFileAction::kReplace},
      {&own, "config/keep.toml", PackFileAction::kKeep},  // keep wins over replace
      {&own, "config/a.toml", PackFileAction::kReplace},
      {&own, "kubejs/a.js", PackFileAction::kMerge},
      {&own, "defaultconfigs/a", PackFileAction::kAddMissing},
      {&own, "other/file", PackFileAction::kAddMissing},
  };
  // "config/options.txt" is replaced through "config", since the special treatment of options.txt
  // applies to the top level alone. For a path outside the lists the origin decides: the pack's
  // own rules add "other/file" if missing, explicit update paths skip "config/a.toml", and the
  // built-in rules merge a top-level file such as README.txt but skip "saves" and "logs".
  for (const auto& c : cases) {
    EXPECT_EQ(classify_pack_path(*c.rules, c.path), c.action) << c.path;
  }
}

TEST(PathPredicates, IgnoredUserContentAndFilters) {
  // Extra names are matched from the start of the path: "libraries/x" is ignored and
  // "a/libraries/x" is not.
  const Strings extra = {"libraries"};
  const char* ignored[] = {
      "Logs/latest.log",
      "a/__MACOSX/b",
      "x/.GIT",
      "fancymenu_data/fancymenu_temp/y",
      "logs",
      ".mixin.out/a",
      "LOCAL/Crash_Assistant/x",
      "libraries/x",
      "servers.dat_old",
  };
  // Some names count at any depth, such as "__MACOSX" and ".git"; others, such as "logs", are
  // tested here as the first folder. Case is ignored throughout, and a folder's own path is
  // ignored along with its contents.
  for (const char* p : ignored) EXPECT_TRUE(is_ignored_path(p, extra)) << p;
  const char* kept[] = {
      "logsold/x", "fancymenu_data/other", ".gitignore", "local/x", "a/libraries/x", "mods/a.jar",
  };
  // Whole segments are compared, so "logsold" is not "logs" and ".gitignore" is not ".git".
  // Two-part names need both parts: "local/x" alone is kept.
  for (const char* p : kept) EXPECT_FALSE(is_ignored_path(p, extra)) << p;
  EXPECT_TRUE(is_ignored_path("libraries/x", {"LIBRARIES"}));
  EXPECT_FALSE(is_ignored_path("libraries/x", {}));
  // This form returns a predicate holding the extra names, for callers that need a one-argument
  // function.
  EXPECT_TRUE(matches_ignored_path(extra)("libraries/a.jar"));

  EXPECT_TRUE(is_user_content_path("ShaderPacks/x.zip"));
  EXPECT_TRUE(is_user_content_path("resourcepacks"));
  EXPECT_TRUE(is_user_content_path("saves/w"));
  EXPECT_FALSE(is_user_content_path("mods/resourcepacks"));

  EXPECT_TRUE(is_protected_top_level_name("Saves"));
  // The function takes a single name, so a path with a slash doesn't count even when its first
  // folder is protected.
  EXPECT_FALSE(is_protected_top_level_name("saves/world"));
  EXPECT_FALSE(is_protected_top_level_name("mods"));
  EXPECT_FALSE(never_matches("saves"));
}

// The prefix ends at the last whole segment before the first wildcard. "a/b/c?" gives "a/b" rather
// than "a/b/c", because "c" is only part of a name and not a folder to start from. A pattern that
// begins with a wildcard gives an empty prefix.
TEST(PatternLiteralPrefix, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"config/**/x.json", "config"},
      {"mods/*.jar", "mods"},
      {"kubejs", "kubejs"},
      {"**", ""},
      {"*.txt", ""},
      {"a/b/c?", "a/b"},
      {"a/b/c", "a/b/c"},
  };
  for (const auto& [pattern, prefix] : cases) {
    EXPECT_EQ(pattern_literal_prefix(pattern), prefix) << pattern;
  }
}

// The built-in rules own "resourcepacks" and "shaderpacks"; the player's own packs there (never
// installed by the pack) must survive the deletion of files the pack no longer ships.
TEST(MayDeleteUnshippedFile, PlayerPacksOnlyWhenThePackInstalledThem) {
  UpdateRules builtin = update_rules_from_paths({}, true);
  // This establishes the danger first: the rules alone would let the pack own the player's file,
  // so the refusal below has to come from the separate check.
  ASSERT_EQ(classify_pack_path(builtin, "resourcepacks/mine.zip"), PackFileAction::kReplace);
  EXPECT_FALSE(may_delete_unshipped_file("resourcepacks/mine.zip", false));
  EXPECT_FALSE(may_delete_unshipped_file("ShaderPacks/mine.zip", false));
  EXPECT_TRUE(may_delete_unshipped_file("resourcepacks/old-pack.zip", true));
  EXPECT_TRUE(may_delete_unshipped_file("mods/old.jar", false));
  // The guard looks at the first folder only, so a "resourcepacks" folder inside "config" gets no
  // special treatment.
  EXPECT_TRUE(may_delete_unshipped_file("config/resourcepacks/x", false));
}

}  // namespace
}  // namespace veltrin
