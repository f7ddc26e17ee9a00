// "pack-meta.json", the record in a pack's instance folder that marks the pack as installed, and
// its one reader and writer. The install driver writes it last (that write is the install's
// commit point), so a failed install never looks current; an update removes it, durably, before
// its first change to the instance, and a repair and the file clearing remove it before anything
// else; the pack context, readiness, the state snapshot and the play job read it.
//
// A read never fails: a missing, unreadable or malformed file, or one holding a JSON value that is
// not an object, reads as an empty record. One answer (a state snapshot) reads each instance's
// file once, through `PackMetaReads`. No shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace veltrin {

inline constexpr std::string_view kPackMetaFileName = "pack-meta.json";

// The install layout this launcher writes; an instance with another layout is never current.
inline constexpr std::string_view kPackLayout = "5";

// What an install records.
struct PackMeta {
  std::string installed_version;  // the pack version
  int64_t build = 1;
  std::string id;
  std::string name;
  std::string minecraft;  // the installed game version
  std::string forge;      // the installed Forge version
};

struct InstalledPack {
  std::string version;
  int64_t build = 1;
};

// {"build", "forge", "id", "installed_version", "layout": "5", "minecraft", "name"}.
json pack_meta_to_json(const PackMeta& meta);

// What one read of the file found.
class PackMetaRecord {
 public:
  // Any JSON value; one that is not an object counts as an empty object.
  explicit PackMetaRecord(json document);

  // The object as read, for the page, which shows its values as they stand.
  const json& document() const { return document_; }
  // The installed version (trimmed, never empty) and build (1 when "build" is not an integer
  // within the signed 64-bit range), or none.
  std::optional<InstalledPack> installed() const;
  // "minecraft" and "forge" when they are strings (empty ones included).
  std::optional<std::string> minecraft() const;
  std::optional<std::string> forge() const;
  // True when it records exactly `version` (untrimmed), the integer `build` and layout "5".
  bool records(std::string_view version, int64_t build) const;

 private:
  json document_;
};

// The file of one instance folder.
class PackMetaFile {
 public:
  explicit PackMetaFile(const std::filesystem::path& instance_dir);

  const std::filesystem::path& path() const { return path_; }
  PackMetaRecord read() const;
  // Writes `meta` as one line of compact JSON (`pack_meta_to_json`), mode 0644, aside and renamed
  // over the record (a link at its name is replaced, never followed), durably: the new file is
  // synced before the rename and the instance folder after it. The error names the file:
  // the cause in the player's words, the path and the system's text as the detail; nothing is
  // logged here.
  Status write(const PackMeta& meta) const;
  // Removes the file (a link by its own name, nothing followed); failures are ignored.
  void remove() const;
  // Removes the file and syncs the instance folder, so that no power loss brings the record back
  // over the changes that follow. Error: the folder's sync (or a removal that failed other than
  // for a missing file), named as the record's failure.
  Status remove_durably() const;

 private:
  std::filesystem::path path_;
};

// The records one answer judges its packs by: each instance folder's file read once, on first
// use, so the context, the readiness and the shown versions of a pack come from one read. Lives
// for one answer; one thread.
class PackMetaReads {
 public:
  const PackMetaRecord& of(const std::filesystem::path& instance_dir);

 private:
  std::map<std::filesystem::path, PackMetaRecord> records_;
};

}  // namespace veltrin
