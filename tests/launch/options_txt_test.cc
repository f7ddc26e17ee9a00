/*
 * Checks how the launcher sets the fullscreen option in a game's options.txt. The first test
 * covers the edit of the text alone; the others run update_options_txt on real files and look at
 * the mode, links, size limit and failures. Many compare the whole folder tree with an expected
 * one, so a leftover temporary file or a replaced link shows up as well as wrong contents.
 */
#include "launch/options_txt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install/file_tree.h"
#include "support/peak_rss.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The option is the first line that starts with exactly "fullscreen:", and its text up to the "\n"
// is replaced. The "\r" of a CRLF line lies before that point, so it goes with the old value.
// Without such a line one is appended, after adding a newline if the text lacks its last one. A
// final newline missing from the option's own line is not added.
TEST(OptionsTxt, SetFullscreenLine) {
  struct Case {
    const char* name;
    // A std::string, since one case holds a zero byte. That case gives its lengths by hand: 6
    // bytes before, and 22 after adding the 16 of "fullscreen:true\n".
    std::string before;
    const char* value;
    std::string after;
  };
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
  // With no file present, one is created holding just this option.
  ASSERT_TRUE(update_options_txt(t.path(), false).ok());
  EXPECT_EQ(read_file(t / "options.txt"), "fullscreen:false\n");

  write_file(t / "options.txt", "lang:ru_ru\r\nfullscreen:false\r\n");
  // A mode unlike the usual default, so that a replacement made without copying the old mode would
  // be noticed.
  ASSERT_EQ(::chmod((t / "options.txt").c_str(), 0640), 0);
  ASSERT_TRUE(update_options_txt(t.path(), true).ok());
  EXPECT_EQ(read_file(t / "options.txt"), "lang:ru_ru\r\nfullscreen:true\n");
  struct stat st {};
  ASSERT_EQ(::stat((t / "options.txt").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(testing::read_tree(t.path()),
            (testing::Tree{{"options.txt", "lang:ru_ru\r\nfullscreen:true\n"}}));
}

TEST(OptionsTxt, FailedWriteLeavesTheFileIntact) {
  TempDir t;
  const std::string original = "lang:ru_ru\nfullscreen:false\nrenderDistance:12\n";
  const fs::path instance = t / "instance";
  write_file(instance / "options.txt", original);
  // The player may write the file but create nothing beside it.
  testing::open_to_all(t.path());
  // Root needs to hand the file to another user for that user to own it; in an ordinary run it
  // already belongs to the user running the test.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((instance / "options.txt").c_str(), 65534, 65534), 0);
  }
  ::chmod(instance.c_str(), 0555);
  const std::string result = testing::as_unprivileged([&] {
    Status updated = update_options_txt(instance, true);
    return updated ? std::string("written") : updated.error().message;
  });
  ::chmod(instance.c_str(), 0755);
  // Overwriting the file in place would be permitted here. The error therefore shows that the new
  // text goes into a new file in the same folder, which is why a failure cannot leave the old one
  // half written.
  EXPECT_EQ(result, "Permission denied (os error 13)");
  EXPECT_EQ(testing::read_tree(instance), (testing::Tree{{"options.txt", original}}));
}

// The player keeps one options file for several instances through links: the file is updated
// where it lies, in its own folder, and every link stays a link. A link that leads to nothing
// or to a folder is left as it is, and nothing is written anywhere.
TEST(OptionsTxt, ALinkedFileIsUpdatedWhereItLies) {
  TempDir t;
  const fs::path shared = t / "shared/options.txt";
  write_file(shared, "lang:ru_ru\nfullscreen:false\n");
  ASSERT_EQ(::chmod(shared.c_str(), 0600), 0);
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  fs::create_symlink(shared, t / "a/options.txt");
  // Resolved from the folder b, this leads to a/options.txt and from there to the shared file, so
  // the update has to follow the whole chain.
  fs::create_symlink("../a/options.txt", t / "b/options.txt");  // relative, through another link
  ASSERT_TRUE(update_options_txt(t / "a", true).ok());
  ASSERT_TRUE(update_options_txt(t / "b", true).ok());
  // The tree gives a link as "-> " and its target, so a link replaced by an ordinary file would
  // not match.
  EXPECT_EQ(testing::read_tree(t.path()),
            (testing::Tree{{"a/options.txt", "-> " + shared.string()},
                           {"b/options.txt", "-> ../a/options.txt"},
                           {"shared/options.txt", "lang:ru_ru\nfullscreen:true\n"}}));
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::create_directories(t / "folder");
  // These two links just store targets; the loop copies each target into a link named options.txt.
  fs::create_symlink(t / "missing/options.txt", t / "dangling");
  fs::create_symlink(t / "folder", t / "to-folder");
  for (const char* link : {"dangling", "to-folder"}) {
    SCOPED_TRACE(link);
    // A separate folder, so that the tree of `t` can be compared before and after the failed
    // update.
    TempDir instance;
    fs::create_symlink(fs::read_symlink(t / link), instance / "options.txt");
    const testing::Tree before = testing::read_tree(t.path());
    EXPECT_FALSE(update_options_txt(instance.path(), false).ok());
    EXPECT_EQ(testing::read_tree(t.path()), before);
    // Needs its own check because read_tree does not list empty folders, and a folder created for
    // the dangling target would go unnoticed.
    EXPECT_FALSE(fs::exists(t / "missing"));
    EXPECT_EQ(testing::read_tree(instance.path()),
              (testing::Tree{{"options.txt", "-> " + fs::read_symlink(t / link).string()}}));
  }
}

TEST(OptionsTxt, ALinkPlantedAtTheOldTemporaryNameIsNeverWrittenThrough) {
  TempDir t;
  write_file(t / "victim", "the victim's bytes");
  fs::create_directories(t / "instance");
  write_file(t / "instance/options.txt", "fov:70\n");
  // Opening this name for writing would follow the link and overwrite the victim. Afterwards the
  // link and its target must be unchanged, with the new line in options.txt itself.
  fs::create_symlink(t / "victim", t / "instance/options.txt.tmp");
  ASSERT_TRUE(update_options_txt(t / "instance", true).ok());
  EXPECT_EQ(testing::read_tree(t.path()),
            (testing::Tree{{"instance/options.txt", "fov:70\nfullscreen:true\n"},
                           {"instance/options.txt.tmp", "-> " + (t / "victim").string()},
                           {"victim", "the victim's bytes"}}));
}

TEST(OptionsTxt, AFilePastItsCapIsNeitherReadWholeNorRewritten) {
  TempDir t;
  // One at the cap is still the launcher's to rewrite, unless the change takes it past the cap.
  const std::string at_cap = std::string(kOptionsTxtMaxBytes - 18, 'a') + "\nfullscreen:false\n";
  write_file(t / "options.txt", at_cap);
  ASSERT_TRUE(update_options_txt(t.path(), true).ok());
  EXPECT_EQ(fs::file_size(t / "options.txt"), kOptionsTxtMaxBytes - 1);
  // Also exactly at the cap but without the option, so appending "fullscreen:false\n" would take
  // it 17 bytes past the limit. The update must fail and keep the old text.
  const std::string lineless = std::string(kOptionsTxtMaxBytes - 1, 'a') + "\n";
  write_file(t / "options.txt", lineless);
  EXPECT_FALSE(update_options_txt(t.path(), false).ok());
  // Compared inside EXPECT_TRUE so that a failure does not print both texts in full.
  EXPECT_TRUE(read_file(t / "options.txt") == lineless);

  // A file of 48 MiB that takes no room (a game or a pack may leave any size there).
  const uint64_t size = uint64_t{48} << 20;
  testing::write_sparse_file(t / "options.txt", size);
  struct stat before {};
  ASSERT_EQ(::stat((t / "options.txt").c_str(), &before), 0);
  // Created just before the call, so that the growth measured is that of the update.
  const testing::PeakRss memory;
  const Status updated = update_options_txt(t.path(), true);
  ASSERT_FALSE(updated.ok());
  EXPECT_NE(updated.error().message.find("left as it is"), std::string::npos);
  struct stat after {};
  ASSERT_EQ(::stat((t / "options.txt").c_str(), &after), 0);
  // A new inode would mean the file was replaced; a changed time or block count would mean it was
  // written to.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(uint64_t(after.st_size), size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_blocks, before.st_blocks);
  if (testing::kPeakRssMeaningful && memory.available()) {
    // Reading the file whole would take 48 MiB, far above this limit of 8.
    EXPECT_LT(memory.grown(), uint64_t{8} << 20);
  }
}

TEST(OptionsTxt, UnreadableFileIsNotReplaced) {
  TempDir t;
  // A folder where "options.txt" is expected cannot be read: nothing is written in its place.
  fs::create_directories(t / "options.txt");
  EXPECT_FALSE(update_options_txt(t.path(), true).ok());
  // An empty folder does not appear in the tree, so this shows that no file was written; the next
  // check shows that the folder is still there.
  EXPECT_EQ(testing::read_tree(t.path()), testing::Tree{});
  EXPECT_TRUE(fs::is_directory(t / "options.txt"));
  // A missing instance folder: an error, nothing created.
  EXPECT_FALSE(update_options_txt(t / "missing", true).ok());
  EXPECT_FALSE(fs::exists(t / "missing"));
}

}  // namespace
}  // namespace veltrin
