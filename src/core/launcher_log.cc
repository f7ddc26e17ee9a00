/*
 * Turns messages into time-stamped lines and appends them to the log. The clock reading is cut to
 * whole seconds, split into a UTC date and time of day, and put before the message; the finished
 * line then goes out in one write. A failure on the way is swallowed, so logging never changes the
 * outcome of the caller's work.
 */
#include "core/launcher_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/data_dir.h"
#include "core/io_error.h"
#include "core/unique_fd.h"

namespace veltrin {
namespace {

struct CivilDate {
  int64_t year;
  unsigned month, day;
};

// The civil date `days` days after 1970-01-01 (days >= 0), after H. Hinnant's algorithm.
CivilDate civil_from_days(int64_t days) {
  // Counts from 0000-03-01, so a leap day falls at the end of its year, and in eras of 400 years
  // (146097 days). Day 0 gives era 4, day 135080 of it, year 369 and day 306 of that; `mp` 10
  // (March is 0) is January, day 1, and the year goes up by one: 1970-01-01.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Clamped because `civil_from_days` needs a day count of zero or more.
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

std::string utc_timestamp_text(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const CivilDate d = civil_from_days(seconds / 86400);
  const int64_t sod = seconds % 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld UTC",
                static_cast<long long>(d.year), d.month, d.day, static_cast<long long>(sod / 3600),
                static_cast<long long>(sod % 3600 / 60), static_cast<long long>(sod % 60));
  return buf;
}

std::string format_launcher_log_line(std::string_view message, int64_t seconds) {
  std::string line = "[" + utc_timestamp_text(seconds) + "] ";
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) {
    // A line feed left in would split one message into several lines, the later ones without a
    // time stamp.
    if (c == '\n') {
      line += " / ";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

void append_launcher_log(std::string_view message) {
  const std::filesystem::path dir = data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string line =
      format_launcher_log_line(message, unix_seconds(std::chrono::system_clock::now()));
  // O_NOFOLLOW: a link planted at the log's name is never written through.
  Result<UniqueFd> fd = open_fd(dir / "launcher.log", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
  if (!fd) return;
  // One write of the whole line keeps lines of different threads apart.
  [[maybe_unused]] ssize_t n = ::write(fd->get(), line.data(), line.size());
}

std::string error_with_context(std::string_view context, const Error& error) {
  std::string prefix = std::string(context) + ": ";
  append_launcher_log(prefix + error.message);
  return prefix + describe_io_error(error);
}

}  // namespace veltrin
