#include "launch/natives.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/extract.h"
#include "archive/zip_reader.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/launcher_log.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "launch/launch_libraries.h"
#include "platform/disk_room.h"
#include "platform/process.h"

namespace veltrin {
namespace {

constexpr size_t kPiece = size_t{8} * 1024;

// A failed system call on `target`: the system's text, the path as the log's detail.
Error target_failure(int err, const std::filesystem::path& target) {
  Error e = os_error(err);
  e.detail = target.string();
  return e;
}

constexpr std::string_view kCannotUnpackNatives = "Не удалось распаковать библиотеки игры";
constexpr RoomWords kNativesRoomWords{.takes = "распакованные библиотеки игры займут",
                                      .entries = "файлов в библиотеках игры"};

// What stopped a jar's unpacking: the jar itself (an entry that cannot be opened or read; the
// jar is passed over) or a file written from it (the natives cannot be unpacked), and the error.
enum class UnpackFault { kJar, kTarget };
struct UnpackFailure {
  UnpackFault fault;
  Error error;
  std::filesystem::path target = {};  // the file that failed (`kTarget`)
};
using Unpacked = std::optional<UnpackFailure>;  // none: unpacked

Unpacked jar_fault(Error e) { return UnpackFailure{UnpackFault::kJar, std::move(e)}; }
Unpacked target_fault(int err, const std::filesystem::path& target) {
  return UnpackFailure{UnpackFault::kTarget, target_failure(err, target), target};
}

// Streams entry `i` into `target`. The error names the entry and what failed.
Unpacked copy_entry(const ZipReader& zip, size_t i, const std::filesystem::path& target) {
  Result<ZipEntryReader> reader = zip.open_entry(i);
  if (!reader) return jar_fault(reader.error());
  Result<UniqueFd> fd = open_fd(target, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return target_fault(*fd.error().os_code, target);
  char buf[kPiece];
  for (;;) {
    Result<size_t> n = reader->read(buf, sizeof buf);
    if (!n) return jar_fault(n.error());
    if (*n == 0) break;
    if (!write_all(fd->get(), buf, *n)) return target_fault(errno, target);
  }
  if (Status closed = fd->close(); !closed) return target_fault(*closed.error().os_code, target);
  return std::nullopt;
}

// The entries of `zip` to be unpacked, each with its file name in the natives folder.
std::vector<std::pair<size_t, std::string>> native_entries(const ZipReader& zip) {
  std::vector<std::pair<size_t, std::string>> out;
  for (size_t i = 0; i < zip.entry_count(); ++i) {
    const ZipEntry& entry = zip.entry(i);
    if (entry.is_dir || !is_safe_entry_name(entry.name)) continue;
    if (std::optional<std::string> name = native_library_name(entry.name)) {
      out.emplace_back(i, std::move(*name));
    }
  }
  return out;
}

// Unpacks one jar.
Unpacked unpack_jar(const std::filesystem::path& jar, const std::filesystem::path& natives_dir) {
  Result<ZipReader> zip = ZipReader::open(jar);
  if (!zip) return jar_fault(zip.error());
  for (const auto& [i, name] : native_entries(*zip)) {
    if (Unpacked failed = copy_entry(*zip, i, natives_dir / name)) return failed;
  }
  return std::nullopt;
}

// What the jars that open as archives declare for the files they would write.
Status check_natives_room(const std::vector<std::filesystem::path>& jars,
                          const std::filesystem::path& natives_dir) {
  DiskRoom room(natives_dir);
  std::set<std::string> names;
  for (const std::filesystem::path& jar : jars) {
    Result<ZipReader> zip = ZipReader::open(jar);
    if (!zip) continue;  // unpacking it fails at once, writing nothing
    for (const auto& [i, name] : native_entries(*zip)) {
      room.add_file(zip->entry(i).uncompressed_size);
      names.insert(name);
    }
  }
  room.add_entries(names.size(), 0);
  if (room.declared() > kNativesMaxBytes) {
    return make_error("Библиотеки игры (natives) слишком большие: " +
                          format_byte_size(room.declared()) + ", а допустимо не больше " +
                          format_byte_size(kNativesMaxBytes) + ". Напиши администрации.",
                      "natives declare " + std::to_string(room.declared()) + " bytes");
  }
  return room.check(kNativesRoomWords);
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return false;
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view seg = name.substr(start, end - start);
    if (seg == "..") {
      if (--depth < 0) return false;
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

Status recreate_natives_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // a missing folder is the usual case
  ec.clear();
  std::filesystem::create_directories(dir, ec);
  if (ec) return target_failure(ec.value(), dir);
  return ok_status();
}

Status unpack_natives_jar(const std::filesystem::path& jar,
                          const std::filesystem::path& natives_dir) {
  if (Unpacked failed = unpack_jar(jar, natives_dir)) return std::move(failed->error);
  return ok_status();
}

Status unpack_natives(const std::vector<std::filesystem::path>& jars,
                      const std::filesystem::path& natives_dir) {
  Status done = check_natives_room(jars, natives_dir);
  for (size_t j = 0; done && j < jars.size(); ++j) {
    Unpacked failed = unpack_jar(jars[j], natives_dir);
    if (!failed) continue;
    const Error& e = failed->error;
    if (failed->fault == UnpackFault::kTarget) {
      done = file_failure(kCannotUnpackNatives, e, failed->target);
    } else {
      append_launcher_log("launch: natives of " + jars[j].string() + " stopped: " + e.message +
                          " " + e.detail);
    }
  }
  if (!done) {
    std::error_code ec;
    std::filesystem::remove_all(natives_dir, ec);
  }
  return done;
}

}  // namespace veltrin
