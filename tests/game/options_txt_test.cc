/*
 * Pins how the fullscreen option gets into options.txt, first as an edit of a string and then as
 * an update of a real file. The string cases share one table, while each file test builds its own
 * temporary folder and checks both the returned error and what is left on disk. update_options_txt
 * hands back an optional error, so a false result means success.
 */
#include "game/options_txt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(OptionsTxt, SetFullscreenLine) {
  struct Case {
    const char* name;
    // A std::string, since the last case holds a NUL byte at which a C string would end. Its
    // lengths are given by hand: 6 bytes before, and 6 + 16 = 22 once the line is appended.
    std::string before;
    const char* value;
    std::string after;
  };
  // A line matches only when the key stands at its very start in the same case. The first match is
  // rewritten up to its newline; with no match the option is added as a new last line.
  const Case cases[] = {
      {"empty text", "", "false", "fullscreen:false\n"},
      {"replaced in the middle", "a:1\nfullscreen:false\nb:2\n", "true",
       "a:1\nfullscreen:true\nb:2\n"},
      {"CRLF: the option's line loses its CR, others keep theirs",
       "a:1\r\nfullscreen:false\r\nb:2\r\n", "true", "a:1\r\nfullscreen:true\nb:2\r\n"},
      {"first line, no final newline", "fullscreen:true", "false", "fullscreen:false"},
      {"look-alike key is not the option", "exclusivefullscreen:true\nb:2\n", "false",
       "exclusivefullscreen:true\nb:2\nfullscreen:false\n"},
      {"look-alike before the real one", "xfullscreen:1\nfullscreen:true\n", "false",
       "xfullscreen:1\nfullscreen:false\n"},
      {"only the first matching line", "fullscreen:a\nfullscreen:b\n", "true",
       "fullscreen:true\nfullscreen:b\n"},
      {"appended after a missing final newline", "a:1", "true", "a:1\nfullscreen:true\n"},
      {"key without value", "fullscreen:\n", "true", "fullscreen:true\n"},
      {"key in other case is another key", "Fullscreen:true\n", "false",
       "Fullscreen:true\nfullscreen:false\n"},
      {"other bytes kept", std::string("k:\xff\0v\n", 6), "true",
       std::string("k:\xff\0v\nfullscreen:true\n", 22)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.before;
    set_options_txt_value(text, c.value);
    EXPECT_EQ(text, c.after);
  }
}

TEST(OptionsTxt, FileCreatedOrReplacedKeepingItsMode) {
  TempDir t;
  ASSERT_FALSE(update_options_txt(t.path(), false));
  EXPECT_EQ(read_file(t / "options.txt"), "fullscreen:false\n");

  write_file(t / "options.txt", "lang:ru_ru\r\nfullscreen:false\r\n");
  // Set by hand so that the mode does not hang on the umask: a file newly created under the usual
  // 022 would be 0644 and fail the check below.
  ASSERT_EQ(::chmod((t / "options.txt").c_str(), 0640), 0);
  ASSERT_FALSE(update_options_txt(t.path(), true));
  EXPECT_EQ(read_file(t / "options.txt"), "lang:ru_ru\r\nfullscreen:true\n");
  struct stat st {};
  ASSERT_EQ(::stat((t / "options.txt").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(t / "options.txt.tmp"));
}

TEST(OptionsTxt, FailedWriteLeavesTheFileIntact) {
  TempDir t;
  const std::string original = "lang:ru_ru\nfullscreen:false\nrenderDistance:12\n";
  write_file(t / "options.txt", original);
  // A folder where the temporary file goes: the write fails even for root.
  fs::create_directories(t / "options.txt.tmp");
  std::optional<IoError> err = update_options_txt(t.path(), true);
  ASSERT_TRUE(err);
  // Compared as a whole, so a truncated or half-written file would fail too.
  EXPECT_EQ(read_file(t / "options.txt"), original);
  EXPECT_TRUE(fs::is_directory(t / "options.txt.tmp"));
}

TEST(OptionsTxt, UnreadableFileIsNotReplaced) {
  TempDir t;
  // A folder where "options.txt" is expected cannot be read: nothing is written in its place.
  fs::create_directories(t / "options.txt");
  EXPECT_TRUE(update_options_txt(t.path(), true));
  EXPECT_TRUE(fs::is_directory(t / "options.txt"));
  EXPECT_FALSE(fs::exists(t / "options.txt.tmp"));
  // A missing instance folder: an error, nothing created.
  EXPECT_TRUE(update_options_txt(t / "missing", true));
  EXPECT_FALSE(fs::exists(t / "missing"));
}

}  // namespace
}  // namespace veltrin
