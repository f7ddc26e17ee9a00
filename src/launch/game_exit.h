// The message shown when a game the launcher started ends badly or during its start watch: the
// newest crash report written since the start, else the game's own "latest.log", else the launch
// log. Also writes one matching line to "launcher.log". Never reads a log or report.
//
// Any thread; nothing here fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace veltrin {

// "сигнал" when the raw wait status says the process was ended by a signal, else its exit code in
// decimal.
std::string exit_code_text(int wait_status);

// The newest regular file (links followed) in <instance>/crash-reports whose modification time
// (to the nanosecond) is at or after `since`; on equal times the one listed first. None for a
// missing or unreadable folder; entries that cannot be examined are skipped.
std::optional<std::filesystem::path> newest_crash_report(
    const std::filesystem::path& instance_dir, std::chrono::system_clock::time_point since);

// `start` less 2 seconds (the start itself when that cannot be represented): crash reports from
// then on belong to this run of the game.
std::chrono::system_clock::time_point crash_report_threshold(
    std::chrono::system_clock::time_point start);

struct GameExitReport {
  std::string message;   // for the player
  std::string log_line;  // for "launcher.log"
};

// The report for a game that ended with `wait_status`, started at `start`; `immediate` when it
// ended during the start watch. Paths appear as UTF-8 text (invalid sequences as U+FFFD).
GameExitReport game_exit_report(const std::filesystem::path& instance_dir,
                                const std::filesystem::path& launch_log, int wait_status,
                                std::chrono::system_clock::time_point start, bool immediate);

// `game_exit_report`, its log line appended to "launcher.log"; returns the message.
std::string describe_game_exit(const std::filesystem::path& instance_dir,
                               const std::filesystem::path& launch_log, int wait_status,
                               std::chrono::system_clock::time_point start, bool immediate);

}  // namespace veltrin
