#include "core/data_dir.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/file_io.h"
#include "core/io_error.h"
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
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("/home/\xff")}) {
    ScopedEnv home("HOME", bad);
    EXPECT_EQ(data_dir(), "Veltrin");
  }
}

TEST(ReadJsonOrEmpty, ReturnsAnyDocumentOrAnEmptyObject) {
  TempDir dir;
  struct Case {
    const char* content;
    json expected;
  } cases[] = {
      {"[1, 2]", json::array({1, 2})},
      {" \"x\"\n", "x"},
      {"{\"a\": 1}", {{"a", 1}}},
      {"{", json::object()},
      {"", json::object()},
      {"1 2", json::object()},
      // A "pack-meta.json" nested 20,000 deep is unreadable like any damaged file.
      {nullptr, json::object()},
      {"\xEF\xBB\xBF{\"a\": 1}", json::object()},  // a byte-order mark: not the launcher's file
  };
  const std::string deep =
      "{\"installed_version\":" + std::string(20'000, '[') + "1" + std::string(20'000, ']') + "}";
  for (const auto& c : cases) {
    testing::write_file(dir / "f.json", c.content ? c.content : deep);
    EXPECT_EQ(read_json_or_empty(dir / "f.json"), c.expected) << (c.content ? c.content : "deep");
  }
  EXPECT_EQ(read_json_or_empty(dir / "missing.json"), json::object());
  EXPECT_EQ(read_json_or_empty(dir.path()), json::object());  // a folder
}

TEST(DescribeIoError, WordsEveryKindAndNumber) {
  struct Case {
    Error error;
    std::string text;
  } cases[] = {
      {os_error(ENOENT), "файл не найден"},
      {os_error(EACCES), "нет доступа к файлу (закрой игру или проверь антивирус)"},
      {os_error(EPERM), "нет доступа к файлу (закрой игру или проверь антивирус)"},
      {os_error(EEXIST), "файл уже есть и его не удалось заменить"},
      {os_error(ETIMEDOUT), "операция не успела завершиться"},
      {io_failure(ErrorKind::kWriteZero, "w"), "запись оборвалась, возможно диск заполнен"},
      {io_failure(ErrorKind::kUnexpectedEof, "e"), "запись оборвалась, возможно диск заполнен"},
      {os_error(EINTR), "операция прервана, попробуй ещё раз"},
      {os_error(ENOMEM), "не хватило памяти"},
      {os_error(EIO), "нет доступа к файлу (закрой игру или проверь антивирус)"},
      {os_error(ENOSPC), "диск заполнен"},
      {os_error(112), "диск заполнен"},
      {os_error(EPIPE), "файл занят другой программой (антивирус или игра)"},
      {os_error(33), "файл занят другой программой (антивирус или игра)"},
      {os_error(206), "слишком длинный путь к файлу"},
      {os_error(3), "ошибка файла (3)"},
      {os_error(EBUSY), "ошибка файла (16)"},
      {os_error(EISDIR), "ошибка файла (21)"},
      {os_error(std::make_error_code(std::errc::no_space_on_device)), "диск заполнен"},
      {io_failure(ErrorKind::kOther, "bad header"), "ошибка файла (bad header)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_io_error(c.error), c.text) << c.error.message;
  }
  EXPECT_EQ(os_error(206).message, "Unknown error 206 (os error 206)");
}

TEST(ErrorWithContext, LogsSystemTextAndReturnsPhrase) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  std::string text = error_with_context("Не удалось записать настройки", os_error(EACCES));
  EXPECT_EQ(
      text,
      "Не удалось записать настройки: нет доступа к файлу (закрой игру или проверь антивирус)");
  std::string log = testing::read_file(data_dir() / "launcher.log");
  EXPECT_NE(log.find("] Не удалось записать настройки: Permission denied (os error 13)\n"),
            std::string::npos)
      << log;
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
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp_text(c.seconds), c.text) << c.seconds;

  using std::chrono::system_clock;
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
  append_launcher_log("lost");
}

}  // namespace
}  // namespace veltrin
