// The game's "options.txt" in an instance folder: the launcher sets only its "fullscreen" line
// before each start, and replaces the file through a temporary file and a rename so that a
// failed write never loses the player's other options.
//
// Any thread; one launch at a time writes a given instance's file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/io_error.h"

namespace veltrin {

// Sets the option "fullscreen" to `value` in the file's text: the first line that begins with
// "fullscreen:" (at the start or right after an LF) becomes "fullscreen:" + value, up to the
// next LF (a CR before it is replaced too); without such a line, "fullscreen:" + value and an LF
// are appended, after an LF when the text does not end with one. Bytes are kept as they are.
void set_options_txt_value(std::string& text, std::string_view value);

// What "options.txt" may weigh for the launcher to rewrite it: a real one holds a few KiB.
inline constexpr uint64_t kOptionsTxtMaxBytes = 1u << 20;

// Reads <instance>/options.txt (a missing file counts as empty), sets "fullscreen" to "true" or
// "false", writes the whole text to a temporary file of its own beside it (an existing file's
// permissions kept, a new one 0666 less the umask), flushes it to disk and renames it over the
// file. When "options.txt" is a link to a file, that file is the one replaced (its temporary
// file beside it, in its own folder) and the link stays; a link to nothing or to a folder is
// left alone and nothing is written. A file that exists but cannot be read, or holds more than
// `kOptionsTxtMaxBytes` (read no further than the cap) or would after the change, is left alone. On
// failure the old file stays as it was and the temporary file is removed; the error is returned
// for the log.
Status update_options_txt(const std::filesystem::path& instance_dir, bool fullscreen);

}  // namespace veltrin
