// Failures of system calls as `Error` values (core/result.h: kind and errno kept) and their
// wording. `errno_words` is the one place an error number becomes text; `errno_text` adds the
// number ("No such file or directory (os error 2)"), the form every log line of the launcher uses.
//
// The player sees only a short Russian phrase (`describe_io_error`, `describe_file_cause`,
// `file_failure`); the operating system's own text goes to "launcher.log" (core/launcher_log.h,
// which also holds `error_with_context`). Includes nothing of the launcher but `core/result.h`.
// Plain functions; any thread, no lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace veltrin {

// strerror's words for `err`.
std::string errno_words(int err);
// `errno_words(err)` + " (os error N)".
std::string errno_text(int err);

// A failed system call: the kind follows from the number, the message is `errno_text(err)`.
// std::filesystem reports POSIX errors in the generic or system category: both hold errno.
Error os_error(int err);
Error os_error(const std::error_code& ec);
// A file failure the launcher itself detected (no errno): `text` as the message.
Error io_failure(ErrorKind kind, std::string text);

// The Russian phrase for a file-system error (one made by `os_error` or `io_failure`): words for
// every number, the causes `describe_file_cause` names among them; a number without words of its
// own gets a general phrase (the number stays in the error's message, for the log).
std::string describe_io_error(const Error& error);

// The cause of a file-system failure in the player's words, for sentences the launcher words
// itself: what stands in the way (a folder where a file goes, a file where a folder goes), a
// full or read-only disk, a name too long, a file in use; else the phrase of `describe_io_error`.
std::string describe_file_cause(const Error& error);

// For a failure that reaches the player through a job that logs it (the play job): `context` +
// ": " + the cause (`describe_file_cause`) as the sentence, and `path` (when given) with the
// error's system text as the log's detail. Logs nothing itself.
Error file_failure(std::string_view context, const Error& cause,
                   const std::filesystem::path& path = {});

}  // namespace veltrin
