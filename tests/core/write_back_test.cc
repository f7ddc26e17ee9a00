#include "core/write_back.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(WriteBack, NotesWhatCompletesWhileItsSetIsOpenAndOnlyThen) {
  TempDir dir;
  write_file(dir / "before", "b");
  file_complete(dir / "before");  // no set open: nothing to note it in

  std::vector<std::string> want;
  {
    WriteBackSet set;
    WriteBackSet nested;  // a second set stays inactive: the first keeps every note
    const int fd = ::open((dir / "written.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    file_complete(fd, dir / "written");  // noted by the name it will be renamed to
    ::close(fd);
    file_kept(dir / "kept");
    file_kept(dir / "kept");
    write_file(dir / "tree/a/one", "1");
    write_file(dir / "tree/two", "2");
    fs::create_symlink(dir / "before", dir / "tree/link");  // links are not followed or noted
    ASSERT_EQ(::mkfifo((dir / "tree/pipe").c_str(), 0600), 0);
    tree_complete(dir / "tree");

    want = {(dir / "kept").string(), (dir / "tree/a/one").string(), (dir / "tree/two").string(),
            (dir / "written").string()};
    EXPECT_EQ(set.paths(), want);
    EXPECT_TRUE(nested.paths().empty());
  }
  WriteBackSet later;
  file_kept(dir / "after");
  EXPECT_EQ(later.paths(), std::vector<std::string>{(dir / "after").string()});
}

TEST(WriteBack, FlushSkipsWhatIsGoneAndNamesWhatFails) {
  TempDir dir;
  WriteBackSet set;
  write_file(dir / "a/file", "data");
  file_complete(dir / "a/file");
  file_kept(dir / "removed-since");  // replaced or removed on purpose: nothing to sync
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  file_kept(dir / "pipe");  // opened without blocking
  EXPECT_TRUE(set.flush());

  file_kept(dir / "a/file/under-a-file");  // ENOTDIR: a real failure, named with its path
  Status s = set.flush(2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().detail, (dir / "a/file/under-a-file").string());
}

// Files synced ahead are left out of the flush only while they are the same, unchanged file: a
// file renamed over one since, a note taken after the request, a file changed in place and the
// same path noted again are all synced by the flush. A path left out is never noted.
TEST(WriteBack, SyncedAheadOnlyWhileTheSameFile) {
  TempDir dir;
  WriteBackSet set;
  for (const char* name : {"same", "replaced", "changed", "again"}) {
    write_file(dir / name, "old");
    file_complete(dir / name);
  }
  leave_out_of_flush(dir / "archive");
  write_file(dir / "archive", "zip");
  file_complete(dir / "archive");
  sync_noted_files_now();
  file_kept(dir / "later");
  EXPECT_TRUE(set.flush());  // finishes the pass that was asked for

  write_file(dir / "replaced.tmp", "new");
  fs::rename(dir / "replaced.tmp", dir / "replaced");
  write_file(dir / "changed", "longer");
  file_kept(dir / "again");
  EXPECT_EQ(set.paths_to_sync(),
            (std::vector<std::string>{(dir / "again").string(), (dir / "changed").string(),
                                      (dir / "later").string(), (dir / "replaced").string()}));
  EXPECT_EQ(set.paths().size(), 5u);  // not the archive
}

}  // namespace
}  // namespace veltrin
