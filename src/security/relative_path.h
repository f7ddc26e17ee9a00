// The one normalisation for relative paths that come from outside: pack files, update rules,
// "pack-files.json" keys and paths named by downloaded game documents. Whatever it returns can
// be joined below a folder without leaving it.
//
// Pure function; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

// Trims Unicode white space, turns "\" into "/", drops empty and "." segments and joins the rest
// with "/". None for a text that is empty after trimming, begins with "/" (after the backslash
// change), holds ":" or a NUL anywhere, has a ".." segment or no segment left.
std::optional<std::string> normalize_relative_path(std::string_view text);

// The bounds of a path a downloaded document names (a library's): far above any real one (the
// deepest real library path has about a dozen segments and 150 bytes), so a document cannot make
// the launcher build a tree of folders with each path.
inline constexpr size_t kMaxDocumentPathSegments = 64;
inline constexpr size_t kMaxDocumentPathBytes = 1024;

// `normalize_relative_path`, and none for a normalised path of more than
// `kMaxDocumentPathSegments` segments or `kMaxDocumentPathBytes` bytes.
std::optional<std::string> normalize_document_path(std::string_view text);

// `name` is one plain segment: it normalizes to itself and holds no "/".
bool is_plain_segment(std::string_view name);

}  // namespace veltrin
