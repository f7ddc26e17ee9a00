/*
 * Turns one parsed job into log lines and an exit code. run_update_helper logs the job, has
 * check_helper_job judge both paths, and only then lets run_helper_job touch files. The path
 * checks work on text alone, so they give the same answer whether or not the files exist. Copying
 * is tried repeatedly, each attempt starting from an empty target, and the steps report back as
 * text that ends up in the log. No state is held in memory between calls: the log is opened afresh
 * for each line.
 */
#include "update/update_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace veltrin {
namespace {

// Pauses fall only between attempts, so 15 attempts wait 14 times 500 ms, 7 seconds in all, plus
// the time of the copies.
constexpr int kCopyAttempts = 15;
constexpr std::chrono::milliseconds kCopyPause{500};

// Length of the well-formed UTF-8 sequence at s[i], 0 when it is malformed.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xD0 >> 5 is 0x6, so two bytes. A continuation byte
  // such as 0x82 fits no pattern and gives 0, as does a sequence cut off by the end of the text.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  return is_valid_utf8(s.substr(i, len)) ? len : 0;
}

// The text with every malformed byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Stepping a single byte lets reading resume at the next good character: E2 82 41 becomes
      // two U+FFFD and then "A".
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// A path value of the job's debug text: quoted, with backslash escapes.
std::string debug_quote(std::string_view raw) {
  // Cleaning the text first guarantees that `len` below is never 0; a malformed byte would
  // otherwise stop `i` from advancing and the loop would not end.
  std::string s = lossy_utf8(raw);
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp = b;
    if (len == 2) cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    if (cp == '\\' || cp == '"') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

// The segments of a path, "." left out.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts = path_segments(path);
  std::erase(parts, ".");
  return parts;
}

Error with_name(std::string_view name, std::string_view text) {
  return make_error(std::string(name) + ": " + std::string(text));
}

// Copies content and permission bits, creating or replacing `dst`; answers the bytes copied. The
// error is the system's words alone.
Result<uint64_t> copy_replacing(const std::string& src, const std::string& dst) {
  // An error that carries no system code is reported as EIO.
  auto failure = [](const Error& e) { return make_error(errno_words(e.os_code.value_or(EIO))); };
  Result<UniqueFd> in = open_fd(src, O_RDONLY);
  if (!in) return failure(in.error());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return failure(os_error(errno));
  // The source is already open here, so a missing or unreadable source leaves the target
  // untouched. O_TRUNC drops whatever an earlier failed attempt wrote.
  Result<UniqueFd> out = open_fd(dst, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
  if (!out) return failure(out.error());
  Status copied = copy_with_mode(in->get(), out->get(), 07777);
  // The target started empty, so its offset is the number of bytes written. It has to be read
  // before the descriptor is closed.
  const off_t total = ::lseek(out->get(), 0, SEEK_CUR);
  // Closing can still report a failed write, so it counts as a copy failure, but it never replaces
  // an earlier error.
  if (Status closed = out->close(); copied && !closed) copied = closed;
  if (!copied) return failure(copied.error());
  return static_cast<uint64_t>(total);
}

// Follows symbolic links; a missing path, a folder or a failed stat all answer false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The checks of step 3; fine when the job may go on, else the reason.
Status check_helper_job(const HelperJob& job, const std::filesystem::path& data) {
  bool update = job.kind == HelperJob::Kind::kUpdate;
  const char* first_name = update ? "src" : "setup";
  const char* second_name = update ? "dst" : "installed";
  if (Status r = check_helper_path_arg(job.first, first_name); !r) return r;
  if (Status r = check_helper_path_arg(job.second, second_name); !r) return r;
  if (is_windows_system_path(job.second)) {
    return make_error(update ? "dst: нельзя перезаписывать системные файлы Windows"
                             : "installed: нельзя запускать из системных папок Windows");
  }
  // Only the first path is tied to the data folder; the second names a program that may be
  // installed elsewhere.
  if (!is_inside_data_dir(job.first, data)) {
    return make_error(update ? "src: файл обновления должен быть в папке данных лаунчера"
                             : "setup: установщик должен быть в папке данных лаунчера");
  }
  return ok_status();
}

// Steps 5 and 6; answers the failure text (never empty on this system).
std::string run_helper_job(const HelperJob& job, const UpdateHelperEnv& env) {
  auto log = [&](std::string_view m) { append_update_log_in(env.data_folder, m); };
  if (job.kind == HelperJob::Kind::kInstaller) {
    if (!is_regular_file(job.first)) return "нет установщика: " + job.first;
    log("running installer silently: " + job.first);
    return "установщик только в Windows";
  }
  // Checked once before the loop, so a missing source fails at once instead of using up the
  // attempts.
  if (!is_regular_file(job.first)) return "нет файла обновления: " + job.first;
  std::error_code ec;
  // The result is ignored on purpose: if the folder could not be made, opening the target fails
  // and that error is logged.
  std::filesystem::create_directories(std::filesystem::path(job.second).parent_path(), ec);
  std::string last_error;
  for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
    log("copy attempt " + std::to_string(attempt) + "/" + std::to_string(kCopyAttempts) + ": " +
        job.first + " -> " + job.second);
    auto copied = copy_replacing(job.first, job.second);
    if (copied.ok()) {
      log("copy ok, " + std::to_string(*copied) + " bytes");
      // The target has already been replaced at this point, although the caller logs this text as
      // a failure.
      return "запуск exe только в Windows";
    }
    last_error = copied.error().message;
    log("copy failed: " + last_error);
    if (attempt < kCopyAttempts) pause_for(kCopyPause);
  }
  return "copy failed after " + std::to_string(kCopyAttempts) + " attempts: " + last_error;
}

}  // namespace

// Since the paths are quoted with escapes, a line break inside one cannot split the log entry.
std::string helper_job_debug_text(const HelperJob& job) {
  bool update = job.kind == HelperJob::Kind::kUpdate;
  return std::string(update ? "Update { src: " : "Installer { setup: ") + debug_quote(job.first) +
         (update ? ", dst: " : ", installed: ") + debug_quote(job.second) +
         ", pid: " + std::to_string(job.pid) + " }";
}

Result<uint32_t> parse_pid_arg(std::string_view text) {
  auto refuse = [&] { return make_error("некорректный PID: " + std::string(text)); };
  std::string_view t = trim_ws(text);
  // Only one sign is dropped: "+42" gives 42, while "++42" and "-42" fail at the digit check and
  // "+" alone is refused as empty.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return refuse();
  uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return refuse();
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after every digit keeps `value` within 32 bits before the next multiplication, so
    // the 64-bit sum cannot overflow however long the text is. "4294967296" is refused at its last
    // digit.
    if (value > UINT32_MAX) return refuse();
  }
  return static_cast<uint32_t>(value);
}

void append_update_log(std::string_view message) { append_update_log_in(data_dir(), message); }

void append_update_log_in(const std::filesystem::path& data_folder, std::string_view message) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  // A clock set before 1970 gives a negative count, which is logged as "unknown".
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string stamp =
      now.count() < 0
          ? "unknown"
          : "unix-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  std::string line = "[" + stamp + "] " + std::string(message) + "\n";
  // O_NOFOLLOW: a link planted at the log's name is never written through.
  Result<UniqueFd> fd =
      open_fd(data_folder / "update.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
  if (fd) (void)write_all(fd->get(), line.data(), line.size());
}

Status check_helper_path_arg(std::string_view path, std::string_view name) {
  if (path.empty() || path.front() != '/') return with_name(name, "нужен абсолютный путь");
  auto parts = path_components(path);
  bool exe = false;
  // A path ending in ".." has no file name, so it gets the .exe message; "/a/../b.exe" passes this
  // step and is refused by the loop below.
  if (!parts.empty() && parts.back() != "..") {
    std::string_view last = parts.back();
    size_t dot = last.rfind('.');
    // A dot at position 0 starts a hidden name, not an extension, so "/x/.exe" is refused while
    // "/x/Setup.EXE" is accepted.
    exe = dot != std::string_view::npos && dot != 0 && ascii_iequals(last.substr(dot + 1), "exe");
  }
  if (!exe) return with_name(name, "допускается только .exe");
  for (auto part : parts) {
    if (part == "..") return with_name(name, "путь не должен содержать '..'");
  }
  return ok_status();
}

bool is_windows_system_path(std::string_view path) {
  std::string p = ascii_lower(lossy_utf8(path));
  std::string root = "C:\\Windows";
  // A WINDIR value that is not valid UTF-8 is passed over and the default root stays.
  if (const char* windir = std::getenv("WINDIR"); windir != nullptr && is_valid_utf8(windir)) {
    root = windir;
  }
  root = ascii_lower(root);
  if (p.starts_with(root)) return true;
  // Finds these folders on other drives too, for example "d:\windows\system32\a.exe".
  return p.find("\\windows\\system32\\") != std::string::npos ||
         p.find("\\windows\\syswow64\\") != std::string::npos;
}

std::string to_backslash_path(std::string_view path) {
  std::string out = lossy_utf8(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool is_inside_data_dir(std::string_view path, const std::filesystem::path& data_folder) {
  // Both sides get the same separators and lose trailing ones, so "/data/" and "/data" compare
  // equal.
  std::string p = to_backslash_path(path);
  std::string d = to_backslash_path(data_folder.native());
  while (!p.empty() && p.back() == '\\') p.pop_back();
  while (!d.empty() && d.back() == '\\') d.pop_back();
  if (p.size() < d.size()) return false;
  if (p == d) return true;
  // The added separator keeps a sibling out: "/data-old/a.exe" starts with "/data" but is not
  // inside it.
  if (!p.starts_with(d + "\\")) return false;
  std::string_view rest = std::string_view(p).substr(d.size() + 1);
  size_t start = 0;
  // Whole segments are compared, so "a..b" is allowed. For "/data/a/../../x.exe" the rest is
  // "a\..\..\x.exe", and the segment at 2 to 4 is "..", which refuses the path. `<=` lets an empty
  // last segment be visited before `start` passes the end.
  while (start <= rest.size()) {
    size_t end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    if (rest.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

int run_update_helper(const HelperJob& job) { return run_update_helper(job, {data_dir()}); }

int run_update_helper(const HelperJob& job, const UpdateHelperEnv& env) {
  auto log = [&](std::string_view m) { append_update_log_in(env.data_folder, m); };
  // Logged before the checks, so a rejected job also leaves its paths in the log.
  log("helper start job=" + helper_job_debug_text(job));
  if (Status accepted = check_helper_job(job, env.data_folder); !accepted) {
    log("helper rejected: " + accepted.error().message);
    return 2;
  }
  log("pid " + std::to_string(job.pid) + " already gone");
  // run_helper_job answers with a failure text on every road, so an accepted job ends with 1; 2
  // means that no copy was attempted.
  log("helper failed: " + run_helper_job(job, env));
  return 1;
}

}  // namespace veltrin
