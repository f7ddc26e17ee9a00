/*
 * Follows real descriptors through moving, releasing, resetting and closing, asking the system
 * whether the number is still open, and checks what a failed open reports.
 */
#include "core/unique_fd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::TempDir;

// Meaningful only while nothing else opens a descriptor, as the system reuses closed numbers.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhetherMovedResetOrClosed) {
  TempDir dir;
  Result<UniqueFd> a = open_fd(dir.path() / "f", O_WRONLY | O_CREAT);
  ASSERT_TRUE(a);
  const int fd = a->get();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  {
    UniqueFd b = std::move(a.value());
    EXPECT_FALSE(a.value());
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));

  // A duplicate, so closing it leaves the process its standard error.
  UniqueFd c(::dup(STDERR_FILENO));
  const int released = c.release();
  EXPECT_FALSE(c);
  EXPECT_TRUE(is_open(released));
  // Takes ownership back after release(); without this the descriptor would stay open and close()
  // would have nothing to close.
  c.reset(released);
  EXPECT_TRUE(c.close().ok());
  EXPECT_FALSE(is_open(released));
  const Status again = c.close();  // nothing held any more
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().os_code, EBADF);
}

TEST(UniqueFd, OpenFailureKeepsKindAndNumber) {
  TempDir dir;
  const Result<UniqueFd> missing = open_fd(dir.path() / "none", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().os_code, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace veltrin
