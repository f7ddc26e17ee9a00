/*
 * Checks what the player and the launcher log are told after the game ends. A raw wait status, the
 * start time and the files in the instance folder go in; a message and a log line come out. A
 * crash report that is new enough outranks the exit code and the logs, so most of the work lies in
 * setting exact modification times around one fixed start. The last test runs the whole path,
 * including the write to the launcher's own log under HOME.
 */
#include "launch/game_exit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using FileClock = std::chrono::system_clock;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// These are raw wait statuses, not exit codes. The exit code sits in the second byte, so 1 << 8
// means code 1; a signal number sits in the low seven bits, with 0x80 added for a core dump, so
// 0x86 is 0x80 plus signal 6.
constexpr int kExit0 = 0;
constexpr int kExit1 = 1 << 8;
constexpr int kExit255 = 255 << 8;
constexpr int kKilled = 9;         // SIGKILL
constexpr int kCoreDumped = 0x86;  // SIGABRT with a core dump

// The start time used by every case: a whole second plus 500 ns.
const FileClock::time_point kStart =
    FileClock::time_point(std::chrono::seconds(1'800'000'000)) + std::chrono::nanoseconds(500);

// Writes a file and gives it the modification time `start + offset`.
void file_at(const fs::path& p, std::chrono::nanoseconds offset) {
  // The write comes first: utimensat needs an existing file, and a later write would replace the
  // time it sets.
  write_file(p, "report");
  auto ns = (kStart + offset).time_since_epoch() / std::chrono::nanoseconds(1);
  // The first entry is the access time, left as it is by UTIME_OMIT; the second is the
  // modification time, split into seconds and the rest. An offset of minus 2 s and 1 ns gives
  // 1,799,999,998 s and 499 ns.
  struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  // A failed ASSERT in a helper leaves the helper alone; the calling test carries on, marked as
  // failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Death by signal has no exit code, so the word "сигнал" (Russian for "signal") takes the number's
// place, with or without a core dump.
TEST(GameExit, CodeText) {
  EXPECT_EQ(exit_code_text(kExit0), "0");
  EXPECT_EQ(exit_code_text(kExit1), "1");
  EXPECT_EQ(exit_code_text(kExit255), "255");
  EXPECT_EQ(exit_code_text(kKilled), "сигнал");
  EXPECT_EQ(exit_code_text(kCoreDumped), "сигнал");
}

// The folder fills up step by step and each check builds on the files before it, so the order of
// the steps matters. The answer is the newest file at or after the threshold.
TEST(GameExit, NewestCrashReportSinceTheThreshold) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  TempDir t;
  fs::path reports = t / "crash-reports";
  EXPECT_EQ(newest_crash_report(t.path(), kStart), std::nullopt);  // no folder

  file_at(reports / "crash-old.txt", -seconds(3));
  FileClock::time_point threshold = crash_report_threshold(kStart);
  // Reports up to two seconds older than the start are accepted; crash-old.txt, at three seconds,
  // is not.
  EXPECT_EQ(threshold, kStart - seconds(2));
  EXPECT_EQ(newest_crash_report(t.path(), threshold), std::nullopt);

  file_at(reports / "crash-edge.txt", -seconds(2));  // exactly at the threshold: counts
  EXPECT_EQ(newest_crash_report(t.path(), threshold), reports / "crash-edge.txt");
  file_at(reports / "crash-early.txt", -seconds(2) - nanoseconds(1));  // 1 ns too early
  file_at(reports / "crash-before.txt", -seconds(1));
  EXPECT_EQ(newest_crash_report(t.path(), threshold), reports / "crash-before.txt");

  // Only a nanosecond apart: the later one is named.
  file_at(reports / "crash-a.txt", seconds(5));
  // Both files fall in the same second, so a comparison in whole seconds would see a tie. The file
  // system must store nanoseconds for this to hold.
  file_at(reports / "crash-b.txt", seconds(5) + nanoseconds(1));
  EXPECT_EQ(newest_crash_report(t.path(), threshold), reports / "crash-b.txt");

  // Folders and links to folders never count, however new; a link to a file does.
  fs::create_directories(reports / "crash-dir.txt");
  fs::create_directories(t / "elsewhere");
  fs::create_directory_symlink(t / "elsewhere", reports / "crash-link-dir.txt");
  EXPECT_EQ(newest_crash_report(t.path(), threshold), reports / "crash-b.txt");
  // At +9 s this target is newer than crash-b.txt at +5 s, so the link to it takes over as the
  // newest report.
  file_at(t / "outside.txt", seconds(9));
  fs::create_symlink(t / "outside.txt", reports / "crash-link.txt");
  EXPECT_EQ(newest_crash_report(t.path(), threshold), reports / "crash-link.txt");
  // A link whose target does not exist has no usable file behind it; it is passed over and the
  // search still returns the earlier winner.
  fs::create_symlink(t / "nowhere", reports / "crash-dangling.txt");
  EXPECT_EQ(newest_crash_report(t.path(), threshold), reports / "crash-link.txt");

  // A file where the folder should be: no report.
  TempDir u;
  write_file(u / "crash-reports", "");
  EXPECT_EQ(newest_crash_report(u.path(), threshold), std::nullopt);
}

// Taking two seconds off the smallest time point would overflow, so the threshold stays at the
// minimum instead of wrapping to a late time that would hide reports.
TEST(GameExit, ThresholdAtTheClocksLowerEnd) {
  const FileClock::time_point lowest = FileClock::time_point::min();
  EXPECT_EQ(crash_report_threshold(lowest), lowest);
}

// A new report comes first, even with exit 0 or an immediate exit. Without one, the immediate flag
// picks the wording, and the log named is latest.log if it exists, else the launch log passed in.
// The message leaves out the code when it names a report; the log line keeps it in both cases.
TEST(GameExit, Reports) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    int status;
    bool immediate;
    bool latest_log;
    // Negative values put the report before the start: -1 s is inside the two-second allowance, -3
    // s is outside. With nullopt no report is written.
    std::optional<seconds> report_age;  // crash report written this long after the start
    const char* message;                // "{dir}" stands for the instance folder
    const char* log_line;
  };
  const Case cases[] = {
      {"immediate exit without latest.log names the launch log", kExit1, true, false, std::nullopt,
       "Игра закрылась сразу (код 1). Лог: {dir}/logs/launcher-launch.log",
       "игра закрылась (1), лог {dir}/logs/launcher-launch.log"},
      {"immediate exit with latest.log", kExit1, true, true, std::nullopt,
       "Игра закрылась сразу (код 1). Лог: {dir}/logs/latest.log",
       "игра закрылась (1), лог {dir}/logs/latest.log"},
      {"error after running", kExit255, false, true, std::nullopt,
       "Игра закрылась с ошибкой (код 255). Лог: {dir}/logs/latest.log",
       "игра закрылась (255), лог {dir}/logs/latest.log"},
      {"signal without a report", kKilled, false, false, std::nullopt,
       "Игра закрылась с ошибкой (код сигнал). Лог: {dir}/logs/launcher-launch.log",
       "игра закрылась (сигнал), лог {dir}/logs/launcher-launch.log"},
      {"signal with a report", kKilled, false, true, seconds(30),
       "Игра закрылась с ошибкой. Отчёт: {dir}/crash-reports/crash.txt",
       "игра закрылась (сигнал), отчёт {dir}/crash-reports/crash.txt"},
      {"exit 0 with a new report", kExit0, false, true, seconds(60),
       "Игра закрылась с ошибкой. Отчёт: {dir}/crash-reports/crash.txt",
       "игра закрылась (0), отчёт {dir}/crash-reports/crash.txt"},
      {"immediate with a report written 1 s before the start", kExit1, true, false, -seconds(1),
       "Игра закрылась с ошибкой. Отчёт: {dir}/crash-reports/crash.txt",
       "игра закрылась (1), отчёт {dir}/crash-reports/crash.txt"},
      {"a report from 3 s before the start is old", kExit1, true, false, -seconds(3),
       "Игра закрылась сразу (код 1). Лог: {dir}/logs/launcher-launch.log",
       "игра закрылась (1), лог {dir}/logs/launcher-launch.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path dir = t / "tfg";
    fs::create_directories(dir / "logs");
    if (c.latest_log) write_file(dir / "logs/latest.log", "");
    if (c.report_age) file_at(dir / "crash-reports/crash.txt", *c.report_age);
    GameExitReport r =
        game_exit_report(dir, dir / "logs/launcher-launch.log", c.status, kStart, c.immediate);
    // Replaces the first "{dir}" and no other. A text without that mark would make replace throw
    // out_of_range, so every expected text must hold it once.
    auto fill = [&](std::string text) {
      text.replace(text.find("{dir}"), 5, dir.string());
      return text;
    };
    EXPECT_EQ(r.message, fill(c.message));
    EXPECT_EQ(r.log_line, fill(c.log_line));
  }
}

TEST(GameExit, LatestLogMustBeAFileAndPathsAreUtf8) {
  TempDir t;
  fs::path dir = t / "in\xff";
  // A check for mere existence would name this folder as the log; since it is not a file, the
  // launch log is named.
  fs::create_directories(dir / "logs/latest.log");  // a folder named like the log
  GameExitReport r = game_exit_report(dir, dir / "logs/launcher-launch.log", kExit1, kStart, true);
  // The byte 0xff in the folder's name appears as U+FFFD. The path built here serves to spell the
  // expected text and is never created on disk.
  EXPECT_EQ(r.message, "Игра закрылась сразу (код 1). Лог: " + (t / "in\uFFFD").string() +
                           "/logs/launcher-launch.log");
}

TEST(GameExit, DescribeAppendsTheLogLine) {
  TempDir home;
  // HOME must point at the temporary folder before describe_game_exit runs, because the launcher
  // log is found through it; otherwise the test would write to the real home.
  ScopedEnv env("HOME", home.path().string());
  TempDir t;
  std::string message = describe_game_exit(t.path(), t / "launch.log", kKilled, kStart, false);
  EXPECT_EQ(message, "Игра закрылась с ошибкой (код сигнал). Лог: " + (t / "launch.log").string());
  std::string log = read_file(home / "Library/Application Support/Veltrin/launcher.log");
  // A time stamp ending in "UTC]" stands before the text and changes with each run, so the test
  // searches for the part from there to the line's end.
  EXPECT_NE(log.find("UTC] игра закрылась (сигнал), лог " + (t / "launch.log").string() + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace veltrin
