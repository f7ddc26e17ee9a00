// "launcher.log": the launcher's technical log in the data folder, one time-stamped line per
// message. Any thread; no lock: each line is one append write, so lines of different threads
// follow one another. The file only grows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace veltrin {

// Appends "[YYYY-MM-DD hh:mm:ss UTC] message\n" (line feeds in the message become " / ").
// Creates the data folder when missing. Every failure is ignored.
void append_launcher_log(std::string_view message);

// Logs `context` + ": " + the error's system text and returns `context` + ": " + its phrase
// (`describe_io_error`, core/io_error.h).
std::string error_with_context(std::string_view context, const Error& error);

// Whole seconds since the Unix epoch, the fraction dropped; 0 for a clock before the epoch.
int64_t unix_seconds(std::chrono::system_clock::time_point t);

// "YYYY-MM-DD hh:mm:ss UTC" (proleptic Gregorian, the year at least four digits).
std::string utc_timestamp_text(int64_t unix_seconds);

// The whole log line for `message` at `unix_seconds`, final line feed included.
std::string format_launcher_log_line(std::string_view message, int64_t unix_seconds);

}  // namespace veltrin
