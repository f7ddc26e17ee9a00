#include "core/write_back.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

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
    // A link is not followed, but noted: the folder holding it (here nothing else) is synced.
    fs::create_directories(dir / "tree/legal");
    fs::create_symlink(dir / "before", dir / "tree/legal/link");
    ASSERT_EQ(::mkfifo((dir / "tree/pipe").c_str(), 0600), 0);
    tree_complete(dir / "tree");

    want = {(dir / "kept").string(), (dir / "tree/a/one").string(),
            (dir / "tree/legal/link").string(), (dir / "tree/two").string(),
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
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  write_file(dir / "linked/file", "data");
  file_complete(dir / "linked/file");  // its folder is synced through the link
  fs::create_symlink(dir / "a/file", dir / "link-at-a-name");
  file_kept(dir / "link-at-a-name");  // someone else's link (a kept file found in its place)
  // A folder above the install's that the launcher may not open (root opens it all the same).
  write_file(dir / "locked/open/file", "data");
  file_complete(dir / "locked/open/file");
  fs::permissions(dir / "locked", fs::perms::owner_write | fs::perms::owner_exec);
  Status flushed = set.flush();
  fs::permissions(dir / "locked", fs::perms::owner_all);
  EXPECT_TRUE(flushed) << flushed.error().detail;

  file_kept(dir / "a/file/under-a-file");  // ENOTDIR: a real failure, named with its path
  Status s = set.flush(2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().detail, (dir / "a/file/under-a-file").string());
  EXPECT_EQ(s.error().os_code, ENOTDIR);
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

// The set's write-back step stuck until released, as behind a busy disk; it records the files
// (inodes) it was given.
class StalledWriteBacks {
 public:
  std::function<void(int)> step() {
    return [this](int fd) {
      struct stat st {};
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [this] { return released_; });
      if (::fstat(fd, &st) == 0) started_.insert(st.st_ino);
      changed_.notify_all();
    };
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // The files started once `count` were, or after ten seconds.
  size_t started(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_.size() >= count; });
    return started_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  std::set<ino_t> started_;
};

// The lowest descriptor number not in use.
int lowest_unused_fd() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// While the set's thread is stuck, writers finishing hundreds of files still open theirs under a
// descriptor limit far below that: the set holds few of their descriptors, and reaches the other
// files by path once its thread moves on. Every file is noted and started in the end.
TEST(WriteBack, AStuckWriteBackLeavesWritersTheirDescriptors) {
  TempDir dir;
  constexpr size_t kFiles = 300;
  StalledWriteBacks stalled;
  WriteBackSet set(stalled.step());
  struct ReleaseAtEnd {
    StalledWriteBacks& stalled;
    ~ReleaseAtEnd() { stalled.release(); }
  } release_at_end{stalled};

  std::vector<std::string> finals;
  for (size_t i = 0; i < kFiles; ++i) finals.push_back((dir / ("f" + std::to_string(i))).string());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_unused_fd() + 100);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Two writers side by side: one opens its next file while the other still holds the file it
  // just completed.
  size_t failed = 0;
  int previous = -1;
  for (const std::string& final_name : finals) {
    const std::string tmp = final_name + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (previous >= 0) ::close(previous);
    previous = fd;
    if (fd < 0 || ::write(fd, "x", 1) != 1) {
      ++failed;
      continue;
    }
    file_complete(fd, final_name);
    if (::rename(tmp.c_str(), final_name.c_str()) != 0) ++failed;
  }
  if (previous >= 0) ::close(previous);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(failed, 0u);

  stalled.release();
  EXPECT_EQ(stalled.started(kFiles), kFiles);
  std::sort(finals.begin(), finals.end());
  EXPECT_EQ(set.paths(), finals);
}

}  // namespace
}  // namespace veltrin
