#include "core/io_error.h"

#include <cerrno>
#include <cstring>

namespace veltrin {
namespace {

ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermissionDenied;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    case EINTR:
      return ErrorKind::kInterrupted;
    case ENOMEM:
      return ErrorKind::kOutOfMemory;
    default:
      return ErrorKind::kOther;
  }
}

// strerror_r in its GNU or XSI form, whichever the C library offers.
[[maybe_unused]] const char* pick_strerror(int /*ret*/, const char* buf) { return buf; }
[[maybe_unused]] const char* pick_strerror(const char* ret, const char* /*buf*/) { return ret; }

// The phrase of a kind that says enough by itself; none for kOther.
const char* kind_phrase(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound:
      return "файл не найден";
    case ErrorKind::kPermissionDenied:
      return "нет доступа к файлу (закрой игру или проверь антивирус)";
    case ErrorKind::kAlreadyExists:
      return "файл уже есть и его не удалось заменить";
    case ErrorKind::kTimedOut:
      return "операция не успела завершиться";
    case ErrorKind::kWriteZero:
    case ErrorKind::kUnexpectedEof:
      return "запись оборвалась, возможно диск заполнен";
    case ErrorKind::kInterrupted:
      return "операция прервана, попробуй ещё раз";
    case ErrorKind::kOutOfMemory:
      return "не хватило памяти";
    case ErrorKind::kOther:
      break;
  }
  return nullptr;
}

// The causes `describe_file_cause` words beyond `describe_io_error`; none for other numbers.
const char* cause_phrase(int err) {
  switch (err) {
    case EISDIR:
      return "на месте файла стоит папка";
    case ENOTDIR:
      return "на месте папки стоит файл";
    case ENOSPC:
    case EDQUOT:
      return "диск заполнен";
    case EROFS:
      return "диск доступен только для чтения";
    case ENAMETOOLONG:
      return "слишком длинное имя файла";
    case ELOOP:
      return "на пути к файлу слишком много ссылок";
    case EBUSY:
    case ETXTBSY:
      return "файл занят другой программой";
    case EMFILE:
    case ENFILE:
      return "открыто слишком много файлов";
    case EIO:
      return "ошибка чтения или записи диска";
    case ENOTEMPTY:
      return "папка не пуста";
    case EFBIG:
      return "файл слишком большой";
    default:
      return nullptr;
  }
}

}  // namespace

std::string errno_words(int err) {
  char buf[256] = {0};
  return pick_strerror(strerror_r(err, buf, sizeof buf), buf);
}

std::string errno_text(int err) {
  return errno_words(err) + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err) {
  Error e = make_error(errno_text(err));
  e.kind = kind_of_errno(err);
  e.os_code = err;
  return e;
}

Error os_error(const std::error_code& ec) { return os_error(ec.value()); }

Error io_failure(ErrorKind kind, std::string text) {
  Error e = make_error(std::move(text));
  e.kind = kind;
  return e;
}

std::string describe_io_error(const Error& error) {
  if (const char* phrase = kind_phrase(error.kind)) return phrase;
  if (!error.os_code) return "ошибка файла (" + error.message + ")";
  // The same numbers on every platform: POSIX ENOSPC (28) and the Windows codes for access
  // denied, disk full, sharing and lock violations and file name too long.
  const int32_t code = *error.os_code;
  switch (code) {
    case 5:
      return "нет доступа к файлу (закрой игру или проверь антивирус)";
    case 28:
    case 112:
      return "диск заполнен";
    case 32:
    case 33:
      return "файл занят другой программой (антивирус или игра)";
    case 206:
      return "слишком длинный путь к файлу";
    default:
      break;
  }
  if (const char* phrase = cause_phrase(code)) return phrase;
  // The number and the system's text go to the log with the failure, never to the player.
  return "непредвиденная ошибка файла (подробности в launcher.log)";
}

std::string describe_file_cause(const Error& error) {
  if (error.kind == ErrorKind::kOther && error.os_code) {
    if (const char* phrase = cause_phrase(*error.os_code)) return phrase;
  }
  return describe_io_error(error);
}

Error file_failure(std::string_view context, const Error& cause,
                   const std::filesystem::path& path) {
  std::string detail = cause.message;
  if (!path.empty()) detail = path.string() + ": " + detail;
  return make_error(std::string(context) + ": " + describe_file_cause(cause), std::move(detail));
}

}  // namespace veltrin
