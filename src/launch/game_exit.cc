#include "launch/game_exit.h"

#include <sys/stat.h>

#include <limits>
#include <utility>

#include "core/file_io.h"
#include "core/launcher_log.h"
#include "core/text.h"

namespace veltrin {
namespace {

using FileClock = std::chrono::system_clock;

// A point in time as whole seconds and nanoseconds 0..999999999, compared as a pair so no
// modification time can overflow.
using SecNsec = std::pair<int64_t, int64_t>;

SecNsec to_sec_nsec(FileClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    sec -= 1;
  }
  return {sec, rem};
}

std::string text_of(const std::filesystem::path& p) { return to_utf8_lossy(p.native()); }

}  // namespace

std::string exit_code_text(int wait_status) {
  if ((wait_status & 0x7f) != 0) return "сигнал";
  return std::to_string((wait_status >> 8) & 0xff);
}

std::optional<std::filesystem::path> newest_crash_report(const std::filesystem::path& instance_dir,
                                                         FileClock::time_point since) {
  const SecNsec threshold = to_sec_nsec(since);
  std::error_code ec;
  std::filesystem::directory_iterator it(instance_dir / "crash-reports", ec);
  if (ec) return std::nullopt;
  std::optional<std::filesystem::path> best;
  SecNsec best_time{};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    SecNsec mtime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (mtime < threshold) continue;
    if (!best || mtime > best_time) {
      best = it->path();
      best_time = mtime;
    }
  }
  return best;
}

FileClock::time_point crash_report_threshold(FileClock::time_point start) {
  constexpr auto kEarlier = std::chrono::seconds(2);
  if (start.time_since_epoch() < FileClock::duration::min() + kEarlier) return start;
  return start - kEarlier;
}

GameExitReport game_exit_report(const std::filesystem::path& instance_dir,
                                const std::filesystem::path& launch_log, int wait_status,
                                FileClock::time_point start, bool immediate) {
  const std::string code = exit_code_text(wait_status);
  if (auto report = newest_crash_report(instance_dir, crash_report_threshold(start))) {
    std::string path = text_of(*report);
    return {"Игра закрылась с ошибкой. Отчёт: " + path,
            "игра закрылась (" + code + "), отчёт " + path};
  }
  std::filesystem::path latest = instance_dir / "logs" / "latest.log";
  std::string log = text_of(is_regular_file_following_links(latest) ? latest : launch_log);
  std::string message = immediate ? "Игра закрылась сразу (код " : "Игра закрылась с ошибкой (код ";
  message += code + "). Лог: " + log;
  return {std::move(message), "игра закрылась (" + code + "), лог " + log};
}

std::string describe_game_exit(const std::filesystem::path& instance_dir,
                               const std::filesystem::path& launch_log, int wait_status,
                               FileClock::time_point start, bool immediate) {
  GameExitReport report = game_exit_report(instance_dir, launch_log, wait_status, start, immediate);
  append_launcher_log(report.log_line);
  return std::move(report.message);
}

}  // namespace veltrin
