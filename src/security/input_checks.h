// Checks of input the launcher did not make itself: the player's nick and UUID, the https rule for
// links it follows or hands to the desktop, the check of a user-chosen Java executable, and the
// deny list that keeps the user's extra JVM arguments away from options that load agents or native
// code, replace class or module paths, class loader, security manager or logging set-up, read
// options, classes or security properties from files, write logs where they say, allow attaching
// (also remote management), or run commands on errors. Beside its table of spellings the list
// judges options by what they do: a HotSpot "-XX" option whose name speaks of a file, path, folder,
// library, archive, class list, dump, JVMCI, the flight recorder or the ahead-of-time cache, or
// whose value holds a path separator; a "-D" property that names a file, folder or native library,
// sets up logging or dumps generated classes; "-Xlog" to anything but stdout or stderr.
//
// Nothing here keeps state or reports: each check answers a value, none or a yes/no, and the
// caller words any error. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/url.h"

namespace veltrin {

// The trimmed text parsed as an absolute URL, accepted only with the scheme "https", a non-empty
// host and neither a user name nor a password. Port, path, query and fragment are the caller's.
std::optional<Url> require_https_url(std::string_view text);

// True for the empty text (automatic choice) or an absolute path to an existing regular file
// (links followed) whose own last component is "java", "java.exe" or "javaw.exe" in any ASCII
// case.
bool is_java_executable_path(std::string_view text);

// True when one JVM argument must not reach the game's Java process.
bool is_forbidden_jvm_arg(std::string_view arg);

// The user's argument text split at runs of Unicode white space (no quoting), without the
// forbidden pieces, in the order and form typed.
std::vector<std::string> filter_jvm_args(std::string_view text);

// The login's rules for the player's nick and UUID, which become values of the game's command
// line: a nick is 3 to 16 bytes of A-Z, a-z, 0-9 and "_".
bool is_valid_nick(std::string_view nick);

// A player's UUID: 32 hexadecimal digits of either case, written whole or grouped 8-4-4-4-12
// with "-" between the groups.
bool is_valid_uuid(std::string_view text);

}  // namespace veltrin
