// The mods list: the jars in an instance's "mods" folder with the name, version, description and
// authors each jar's loader metadata gives, filtered by a search text and sorted by name.
//
// Reading jars is the slow part, so every entry is kept in "mods-index.json" beside the "mods"
// folder and a jar is read again only when its size or modification time changed (or when its
// last read failed for a passing reason such as a read error or too many open files: such a jar
// is listed but not stored). The jars to read are shared out to a small pool of worker threads
// that the call joins before it returns. The index is written through a temporary file and a
// rename, one writer at a time within the process.
//
// Nothing is logged or shown: every problem only makes entries poorer or the list shorter.
// Any thread; calls may overlap (the last index write wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace veltrin {

// One jar to read: its file name as listed (invalid UTF-8 replaced), size and modification time
// of the folder entry itself, and the full path.
struct ModScanJob {
  std::string file;
  uint64_t bytes = 0;
  uint64_t mtime = 0;
  std::filesystem::path path;
};

// A `ModEntry` ({"author", "bytes", "description", "file", "mtime", "name", "version"}) and
// whether it may go into the index: false when the jar could not be read for a passing reason.
struct ModJarRead {
  json entry;
  bool storable = true;
};

// Reads one jar: the first of "META-INF/mods.toml", "mods.toml", "fabric.mod.json",
// "META-INF/neoforge.mods.toml" that the jar holds, reads completely with a correct checksum and
// is UTF-8 text gives the metadata. A jar that is no archive or has none of them is listed by its
// file name without its ".jar" endings.
ModJarRead read_mod_jar_entry(const ModScanJob& job);

// The entry made of one metadata file's text (`entry_name` decides JSON or TOML line rules);
// empty `entry_name` for a jar without usable metadata.
json mod_entry_from_metadata(const ModScanJob& job, std::string_view entry_name,
                             std::string_view text);

// The value of the first line of `text` that begins with `key` after trimming: a line scan, not
// a TOML parser (so "version" also matches a "versionRange" line).
std::string toml_line_value(std::string_view text, std::string_view key);

// Texts and objects' text "name" values joined by ", "; anything else skipped.
std::string join_author_names(const json& list);

// Full Unicode lower-casing (ICU, root locale) of UTF-8 text.
std::string unicode_lower(std::string_view text);

// True for an empty query or when the lower-cased "name file author" holds `lowered_query`.
bool mod_matches_query(std::string_view lowered_query, const json& entry);

struct ModsListOptions {
  // Reads one jar on a worker thread; tests replace it to provoke failures.
  std::function<ModJarRead(const ModScanJob&)> read_jar = read_mod_jar_entry;
  // Upper bound of worker threads for one call; 0 picks one from the machine's cores.
  unsigned max_workers = 0;
};

// The answer {"ok": true, "mods", "total", "bytes"} for the instance folder and search text `q`;
// rewrites "mods-index.json" in `instance_dir`. Never fails.
json list_mods(const std::filesystem::path& instance_dir, const std::string& q,
               const ModsListOptions& options = {});

}  // namespace veltrin
