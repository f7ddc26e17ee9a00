// The per-user data folder, tolerant JSON file reads and the player's wording of file errors.
//
// The player sees only a short Russian phrase; the operating system's own error text goes to
// "launcher.log" (core/launcher_log.h). Every function here may be called from any thread and
// takes no lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/io_error.h"
#include "core/json.h"

namespace veltrin {

// <HOME>/Library/Application Support/Veltrin; the relative folder "Veltrin" when HOME is unset,
// empty or not valid UTF-8. Worked out afresh at every call; creates nothing.
std::filesystem::path data_dir();

// The whole file parsed as one JSON document, whatever its type; an empty object when the file
// cannot be read or does not parse. Never logs.
json read_json_or_empty(const std::filesystem::path& path);

// The Russian phrase for a file-system error.
std::string describe_io_error(const IoError& error);

// Logs `context` + ": " + the error's system text and returns `context` + ": " + the phrase.
std::string error_with_context(std::string_view context, const IoError& error);

// The cause of a file-system failure in the player's words, for sentences the launcher words
// itself: what stands in the way (a folder where a file goes, a file where a folder goes), a
// full or read-only disk, a name too long, a file in use; else the phrase of `describe_io_error`.
std::string describe_file_cause(const IoError& error);

// For a failure that reaches the player through a job that logs it (the play job): `context` +
// ": " + the cause (`describe_file_cause`) as the sentence, and `path` (when given) with the
// error's system text as the log's detail. Logs nothing itself.
Error file_failure(std::string_view context, const IoError& error,
                   const std::filesystem::path& path = {});

}  // namespace veltrin
