// Where a library of a version file lies below the game root's "libraries" folder: its
// "downloads" → "artifact" → "path", or the path built from its Maven name.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace veltrin {

// "group:artifact:version[:classifier][@extension]" as
// "<group with . as />/<artifact>/<version>/<artifact>-<version>[-<classifier>].<extension>".
// The first "@" starts the extension ("jar" without one; an "@" at the end gives an empty one);
// an empty classifier counts as none and pieces after the fourth are ignored. None with fewer
// than three ":"-separated pieces. The pieces are not checked here.
std::optional<std::string> maven_relative_path(std::string_view name);

// The library's relative path: a non-empty "downloads" → "artifact" → "path" text with "\" turned
// into "/", else the Maven path of a "name" text. The result has passed the rule for a path a
// document names (`normalize_document_path`: relative, and bounded in depth and length) and is
// given in its normalised form, so it never leaves the "libraries" folder; none when there is no
// path or the rule refuses it.
std::optional<std::string> library_relative_path(const json& library);

}  // namespace veltrin
