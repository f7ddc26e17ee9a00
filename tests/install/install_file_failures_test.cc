// How file failures on the install road read: a Russian sentence saying what could not be done
// and why, with the path and the system's own text kept for the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "config/config.h"
#include "core/progress.h"
#include "install/file_tree.h"
#include "install/game_files_in_pack.h"
#include "install/pack_files.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::make_tree;
using testing::TempDir;

// Each case builds a small tree in which a file stands where a folder is needed, or a folder where
// a file is needed, then runs one of the copying calls on it and hands back the failed Status. One
// loop runs the cases and compares both halves of the error exactly. The apply_pack_files cases
// share the rules built here, which name config under add_missing.
UpdateRules add_missing_config() {
  return *parse_update_rules(json::parse(R"({"add_missing": ["config"]})"));
}

TEST(InstallFileFailures, ReadAsRussianSentencesWithTheSystemTextAsDetail) {
  struct Case {
    const char* what;
    std::function<Status(const fs::path& dir)> run;
    std::string sentence;
    std::string system_text;
    std::string path;  // relative to the case's folder, named in the detail
  };
  // 20 and 21 are ENOTDIR and EISDIR on Linux. The detail is compared whole, so wording and number
  // must match to the letter.
  const std::string kNotDir = "Not a directory (os error 20)";
  const std::string kIsDir = "Is a directory (os error 21)";
  const Case cases[] = {
      {"a file where the instance folder goes",
       [](const fs::path& dir) {
         testing::write_file(dir / "file", "x");
         fs::create_directories(dir / "pack");
         NoProgress none;
         return apply_pack_files(dir / "pack", dir / "file/inst", add_missing_config(), {}, none);
       },
       "Не удалось создать папку сборки: на месте папки стоит файл", kNotDir, "file/inst"},
      {"a file where a pack file's folder goes",
       [](const fs::path& dir) {
         make_tree(dir / "pack", {{"config/sub/c.toml", "C"}});
         // config/sub is a plain file here, while the pack needs it as a folder for c.toml. The
         // detail names this blocking path, not c.toml below it.
         make_tree(dir / "inst", {{"config/sub", "file"}});
         NoProgress none;
         return apply_pack_files(dir / "pack", dir / "inst", add_missing_config(), {}, none);
       },
       "Не удалось скопировать файл сборки: на месте папки стоит файл", kNotDir, "inst/config/sub"},
      {"a folder where the pack's file list goes",
       [](const fs::path& dir) {
         make_tree(dir / "pack", {{"config/c.toml", "C"}});
         // Creating x makes pack-files.json a folder with something in it, so the list cannot be
         // written under that name.
         fs::create_directories(dir / "inst/pack-files.json/x");
         NoProgress none;
         return apply_pack_files(dir / "pack", dir / "inst", add_missing_config(), {}, none);
       },
       "Не удалось записать список файлов сборки: на месте файла стоит папка", kIsDir,
       "inst/pack-files.json"},
      {"a folder where an overridden file goes",
       [](const fs::path& dir) {
         make_tree(dir / "src", {{"x", "x"}});
         fs::create_directories(dir / "dst/x/inner");
         return copy_tree_changed(dir / "src", dir / "dst", {});
       },
       "Не удалось скопировать файлы из сборки: на месте файла стоит папка", kIsDir, "dst/x"},
      {"a file where a game folder goes",
       [](const fs::path& dir) {
         make_tree(dir / "x", {{"libraries/l.jar", "l"}});
         testing::write_file(dir / "game/libraries", "a file");
         const Result<bool> wrote =
             install_bundled_game_files(find_bundled_game_folders(dir / "x"), dir / "game");
         // Turns the Result into the Status that run returns; an unexpected success becomes
         // ok_status() and trips the ASSERT_FALSE below.
         return wrote ? ok_status() : Status(wrote.error());
       },
       "Не удалось скопировать файлы из сборки: на месте папки стоит файл", kNotDir,
       "game/libraries"},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, since the cases reuse names such as pack and inst.
    TempDir dir;
    const Status st = c.run(dir.path());
    // Stops here on success, because error() is read next.
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message, c.sentence) << c.what;
    // No Latin letters may slip into the sentence. Setting bit 0x20 folds capitals onto small
    // letters, 'A' (0x41) to 'a' (0x61). The UTF-8 bytes of Cyrillic have the top bit set, so they
    // fall outside the range whether char is signed or not.
    EXPECT_TRUE(std::none_of(c.sentence.begin(), c.sentence.end(), [](char ch) {
      return (ch | 0x20) >= 'a' && (ch | 0x20) <= 'z';
    })) << c.what;
    EXPECT_EQ(st.error().detail, (dir / c.path).string() + ": " + c.system_text) << c.what;
  }
}

}  // namespace
}  // namespace veltrin
