/*
 * Exercises the check that compares an unpacked Java runtime with the file list kept beside it. A
 * helper builds a small runtime tree, lists it and stores the list; each case then confirms a
 * match, makes one change to the tree or the list, and expects the match to be gone. A last test
 * stops the check before it starts.
 */
#include "provision/runtime_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <string>

#include "provision/java_discovery.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// A runtime folder shaped like a JRE's (a link among its legal files, as jlink makes them) with
// its list written beside it.
void make_listed_runtime(const fs::path& game_root) {
  const fs::path jre = temurin_runtime_dir(game_root) / "jre";
  testing::write_file(jre / "bin" / "java", "java launcher");
  testing::write_file(jre / "lib" / "libnio.so", "nio library");
  testing::write_file(jre / "lib" / "modules", std::string(300000, 'm'));
  testing::write_file(jre / "legal" / "java.base" / "LICENSE", "licence");
  fs::create_directories(jre / "legal" / "java.sql");
  // The target is relative to the link's own folder, so it leads to legal/java.base/LICENSE
  // wherever the temporary folder lies.
  fs::create_symlink("../java.base/LICENSE", jre / "legal" / "java.sql" / "LICENSE");
  // Listing comes after the whole tree is built; a file added later would count as unlisted and
  // break the first match.
  const Result<std::string> list = list_runtime_files(temurin_runtime_dir(game_root));
  // A failed assertion leaves this helper alone, not the calling test, which then runs on to its
  // own match check.
  ASSERT_TRUE(list) << list.error().detail;
  ASSERT_TRUE(write_runtime_file_list(game_root, *list));
}

// Every change a repair must see makes the tree differ from its list; as listed, it matches.
TEST(RuntimeFiles, ATreeMatchesItsListUntilAnythingInItChanges) {
  using Change = std::function<void(const fs::path& jre, const fs::path& list)>;
  const auto invert = [](const fs::path& file) {
    std::string bytes = testing::read_file(file);
    // Flipping each bit changes every byte but not the length, so a comparison of sizes alone
    // would miss it.
    for (char& c : bytes) c = static_cast<char>(~c);
    testing::write_file(file, bytes);
  };
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"a library of other bytes, same size",
       [&](auto& jre, auto&) { invert(jre / "lib/libnio.so"); }},
      {"the modules cut to half",
       [](auto& jre, auto&) {
         testing::write_file(jre / "lib/modules", std::string(150000, 'm'));
       }},
      {"a file missing", [](auto& jre, auto&) { fs::remove(jre / "bin/java"); }},
      {"a file nobody listed",
       [](auto& jre, auto&) { testing::write_file(jre / "lib/libextra.so", "x"); }},
      {"a link to another target",
       [](auto& jre, auto&) {
         fs::remove(jre / "legal/java.sql/LICENSE");
         // From legal/java.sql this reaches the existing bin/java, so the link still resolves and
         // just its target differs.
         fs::create_symlink("../../bin/java", jre / "legal/java.sql/LICENSE");
       }},
      {"a link replaced by its file",
       [](auto& jre, auto&) {
         // Without the removal, writing would go through the link into java.base/LICENSE. The new
         // file holds the same bytes the link led to, so its kind is the sole difference.
         fs::remove(jre / "legal/java.sql/LICENSE");
         testing::write_file(jre / "legal/java.sql/LICENSE", "licence");
       }},
      {"no list", [](auto&, auto& list) { fs::remove(list); }},
      {"a list that is no JSON",
       [](auto&, auto& list) { testing::write_file(list, "{\"files\":"); }},
      {"a list past its cap",
       [](auto&, auto& list) {
         std::string text = testing::read_file(list);
         // JSON allows trailing spaces, so the padded list would still parse to the same entries;
         // its size is what must fail it.
         text.append(kRuntimeFileListMaxBytes, ' ');
         testing::write_file(list, text);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    make_listed_runtime(t.path());
    // Matching first proves that the later mismatch comes from the change.
    EXPECT_TRUE(runtime_matches_file_list(t.path()));
    c.change(temurin_runtime_dir(t.path()) / "jre", runtime_file_list_path(t.path()));
    EXPECT_FALSE(runtime_matches_file_list(t.path()));
  }
}

TEST(RuntimeFiles, AStoppedCheckNeverCountsAsAMatch) {
  testing::TempDir t;
  make_listed_runtime(t.path());
  // The tree is intact, so the stop request alone explains the false result; a caller cannot tell
  // it from a real mismatch.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(runtime_matches_file_list(t.path(), stop.get_token()));
}

}  // namespace
}  // namespace veltrin
