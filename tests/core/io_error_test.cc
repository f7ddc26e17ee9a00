/*
 * Checks how a failed system call becomes something a player can read. `os_error` and `io_failure`
 * build an Error with a kind, an optional number and the system's text; `describe_io_error` picks
 * a phrase from these. `error_with_context` and `file_failure` put a sentence in front of a phrase
 * and keep the technical text apart, one in the log and the other in the error's detail.
 */
#include "core/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/data_dir.h"
#include "core/launcher_log.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Several causes share a phrase: EIO reads like EACCES, and a write that stops early reads like an
// unexpected end. The raw numbers 112, 33 and 206 have phrases of their own, while 3 and EOVERFLOW
// get the general one that points to the log. An `io_failure` of kind kOther has no number, so its
// own text is shown in brackets.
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
      // No bare number ever: the causes of `describe_file_cause`, else a general phrase.
      {os_error(3), "непредвиденная ошибка файла (подробности в launcher.log)"},
      {os_error(EBUSY), "файл занят другой программой"},
      {os_error(EISDIR), "на месте файла стоит папка"},
      {os_error(EFBIG), "файл слишком большой"},
      {os_error(EOVERFLOW), "непредвиденная ошибка файла (подробности в launcher.log)"},
      {os_error(std::make_error_code(std::errc::no_space_on_device)), "диск заполнен"},
      {io_failure(ErrorKind::kOther, "bad header"), "ошибка файла (bad header)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_io_error(c.error), c.text) << c.error.message;
  }
  // A number the system has no text for still gives a usable message, with the number repeated at
  // the end as for known errors.
  EXPECT_EQ(os_error(206).message, "Unknown error 206 (os error 206)");
}

TEST(ErrorWithContext, LogsSystemTextAndReturnsPhrase) {
  TempDir home;
  // The call below writes to the log under HOME, so the redirection has to be in place first.
  ScopedEnv env("HOME", home.path().string());
  std::string text = error_with_context("Не удалось записать настройки", os_error(EACCES));
  EXPECT_EQ(
      text,
      "Не удалось записать настройки: нет доступа к файлу (закрой игру или проверь антивирус)");
  std::string log = testing::read_file(data_dir() / "launcher.log");
  // The log gets the English system text and the number in place of the phrase, so the exact cause
  // isn't lost when several share one wording.
  EXPECT_NE(log.find("] Не удалось записать настройки: Permission denied (os error 13)\n"),
            std::string::npos)
      << log;
}

// ENOSPC has no kind of its own here and becomes kOther, so code that must recognise a full disk
// needs `os_code`. An error made by `io_failure` has no number, so `os_code` may be empty.
// Building from a std::error_code gives the same result as building from the plain number.
TEST(OsError, KeepsKindAndNumberBesideTheText) {
  struct Case {
    Error error;
    ErrorKind kind;
    std::optional<int> os_code;
    std::string message;
  } cases[] = {
      {os_error(ENOENT), ErrorKind::kNotFound, ENOENT, "No such file or directory (os error 2)"},
      {os_error(std::make_error_code(std::errc::permission_denied)), ErrorKind::kPermissionDenied,
       EACCES, "Permission denied (os error 13)"},
      {os_error(ENOSPC), ErrorKind::kOther, ENOSPC, "No space left on device (os error 28)"},
      {io_failure(ErrorKind::kWriteZero, "short"), ErrorKind::kWriteZero, std::nullopt, "short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.message;
    EXPECT_EQ(c.error.os_code, c.os_code) << c.message;
    EXPECT_EQ(c.error.message, c.message);
  }
  // This returns the bare words, without the "(os error 2)" that `os_error` appends.
  EXPECT_EQ(errno_words(ENOENT), "No such file or directory");
}

TEST(FileFailure, SentenceFromTheCauseAndPathInTheDetail) {
  const Error e = file_failure("Не удалось записать", os_error(EISDIR), "/x/y");
  EXPECT_EQ(e.message, "Не удалось записать: на месте файла стоит папка");
  // The path goes into the detail and stays out of the sentence shown to the player.
  EXPECT_EQ(e.detail, "/x/y: Is a directory (os error 21)");
  // Without a path the detail is the system text alone, with no leading colon.
  EXPECT_EQ(file_failure("Не удалось", os_error(ENOENT)).detail,
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace veltrin
