#include "core/data_dir.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/launcher_log.h"
#include "core/text.h"

namespace veltrin {

std::filesystem::path data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return "Veltrin";
  return std::filesystem::path(home) / "Library" / "Application Support" / "Veltrin";
}

json read_json_or_empty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return json::object();
  // The launcher's own files never start with a byte-order mark; one that does is damaged.
  auto parsed = read_json_document(ss.str(), JsonBom::kRefuse);
  return parsed ? std::move(parsed).value() : json::object();
}

std::string describe_io_error(const IoError& error) {
  switch (error.kind) {
    case IoErrorKind::kNotFound:
      return "файл не найден";
    case IoErrorKind::kPermissionDenied:
      return "нет доступа к файлу (закрой игру или проверь антивирус)";
    case IoErrorKind::kAlreadyExists:
      return "файл уже есть и его не удалось заменить";
    case IoErrorKind::kTimedOut:
      return "операция не успела завершиться";
    case IoErrorKind::kWriteZero:
    case IoErrorKind::kUnexpectedEof:
      return "запись оборвалась, возможно диск заполнен";
    case IoErrorKind::kInterrupted:
      return "операция прервана, попробуй ещё раз";
    case IoErrorKind::kOutOfMemory:
      return "не хватило памяти";
    case IoErrorKind::kOther:
      break;
  }
  if (!error.os_code) return "ошибка файла (" + error.text + ")";
  // The same numbers on every platform: POSIX ENOSPC (28) and the Windows codes for access
  // denied, disk full, sharing and lock violations, path not found and file name too long.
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
    case 3:
    case 206:
      if (error.system_text().find("206") != std::string::npos) {
        return "слишком длинный путь к файлу";
      }
      break;
    default:
      break;
  }
  return "ошибка файла (" + std::to_string(code) + ")";
}

std::string error_with_context(std::string_view context, const IoError& error) {
  std::string prefix = std::string(context) + ": ";
  append_launcher_log(prefix + error.system_text());
  return prefix + describe_io_error(error);
}

std::string describe_file_cause(const IoError& error) {
  if (error.kind == IoErrorKind::kOther && error.os_code) {
    switch (*error.os_code) {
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
      default:
        break;
    }
  }
  return describe_io_error(error);
}

Error file_failure(std::string_view context, const IoError& error,
                   const std::filesystem::path& path) {
  std::string detail = error.system_text();
  if (!path.empty()) detail = path.string() + ": " + detail;
  return make_error(std::string(context) + ": " + describe_file_cause(error), std::move(detail));
}

}  // namespace veltrin
