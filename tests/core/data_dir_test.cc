/*
 * Checks where the launcher keeps its data and how it writes its log there. `data_dir()` is worked
 * out from HOME on each call, so the log test can redirect both by setting that variable for its
 * scope. Timestamps and line formatting are tested on their own with fixed seconds, and the last
 * test then appends to a real file and tries destinations that must not be written.
 */
#include "core/data_dir.h"

#include <gtest/gtest.h>

#include "core/launcher_log.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(DataDir, FollowsHomeOrFallsBackToRelativeFolder) {
  {
    ScopedEnv home("HOME", "/Users/x");
    EXPECT_EQ(data_dir(), "/Users/x/Library/Application Support/Veltrin");
  }
  // The three unusable values are an unset variable, an empty one and one that isn't valid UTF-8,
  // since the byte 0xFF can't occur in it.
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("/home/\xff")}) {
    ScopedEnv home("HOME", bad);
    EXPECT_EQ(data_dir(), "Veltrin");
  }
}

TEST(LauncherLog, TimestampsAcrossEpochAndLeapYears) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {-5, "1970-01-01 00:00:00 UTC"},
      {1709208000, "2024-02-29 12:00:00 UTC"},
      {1735689599, "2024-12-31 23:59:59 UTC"},
      {1735689600, "2025-01-01 00:00:00 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {4107542399, "2100-02-28 23:59:59 UTC"},
      {4107542400, "2100-03-01 00:00:00 UTC"},
      {253402300800, "10000-01-01 00:00:00 UTC"},
  };
  // Negative times are held at the epoch. The dates cover both century rules: 2000 has a 29
  // February, while in 2100 one second after 28 February is 1 March. The year may grow to five
  // digits.
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp_text(c.seconds), c.text) << c.seconds;

  using std::chrono::system_clock;
  // Milliseconds are cut rather than rounded, so 2999 gives 2, and times before 1970 give 0.
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::milliseconds(-1500))), 0);
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::milliseconds(2999))), 2);
}

TEST(LauncherLog, LineReplacesLineFeedsOnly) {
  EXPECT_EQ(format_launcher_log_line("a\nb\n", 0), "[1970-01-01 00:00:00 UTC] a / b / \n");
  EXPECT_EQ(format_launcher_log_line("a\r\nb", 0), "[1970-01-01 00:00:00 UTC] a\r / b\n");
}

TEST(LauncherLog, AppendsCreatingTheFolderAndIgnoresFailures) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  append_launcher_log("one");
  append_launcher_log("two\nlines");
  std::string log = testing::read_file(data_dir() / "launcher.log");
  // The stamp with its brackets and trailing space takes 26 bytes. To the two stamps come "one\n"
  // with 4 bytes and "two / lines\n" with 12, making 68.
  ASSERT_EQ(log.size(), 2 * 26 + 4 + 12) << log;
  EXPECT_EQ(log.substr(25, 5), " one\n");
  EXPECT_EQ(log.substr(log.size() - 14), "] two / lines\n");

  // A link planted at the log's name: the file it points to is never written.
  std::filesystem::remove(data_dir() / "launcher.log");
  TempDir elsewhere;
  testing::write_file(elsewhere / "victim", "the victim's bytes");
  std::filesystem::create_symlink(elsewhere / "victim", data_dir() / "launcher.log");
  append_launcher_log("lost");
  EXPECT_EQ(testing::read_file(elsewhere / "victim"), "the victim's bytes");

  // The log path is a folder: nothing is written, nothing is thrown.
  std::filesystem::remove(data_dir() / "launcher.log");
  std::filesystem::create_directories(data_dir() / "launcher.log");
  // There is nothing to compare afterwards; an escaping exception would fail the test.
  append_launcher_log("lost");
}

}  // namespace
}  // namespace veltrin
