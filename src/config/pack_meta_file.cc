#include "config/pack_meta_file.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/data_dir.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/write_back.h"

namespace veltrin {

json pack_meta_to_json(const PackMeta& meta) {
  return json{
      {"build", meta.build},
      {"forge", meta.forge},
      {"id", meta.id},
      {"installed_version", meta.installed_version},
      {"layout", std::string(kPackLayout)},
      {"minecraft", meta.minecraft},
      {"name", meta.name},
  };
}

PackMetaRecord::PackMetaRecord(json document)
    : document_(document.is_object() ? std::move(document) : json::object()) {}

std::optional<InstalledPack> PackMetaRecord::installed() const {
  auto version = get_nonempty_trimmed(document_, "installed_version");
  if (!version) return std::nullopt;
  return InstalledPack{*version, get_int(document_, "build").value_or(1)};
}

std::optional<std::string> PackMetaRecord::minecraft() const {
  return get_string(document_, "minecraft");
}

std::optional<std::string> PackMetaRecord::forge() const { return get_string(document_, "forge"); }

bool PackMetaRecord::records(std::string_view version, int64_t build) const {
  return get_string(document_, "installed_version") == version &&
         get_int(document_, "build") == build && get_string(document_, "layout") == kPackLayout;
}

PackMetaFile::PackMetaFile(const std::filesystem::path& instance_dir)
    : path_(instance_dir / kPackMetaFileName) {}

PackMetaRecord PackMetaFile::read() const {
  return PackMetaRecord(read_json_or_empty(path_, kPackMetaFileMaxBytes));
}

Status PackMetaFile::write(const PackMeta& meta) const {
  // Written aside and renamed over: a link planted at the record's name is replaced, never written
  // through, and a kill leaves the old record or the new one.
  // Synced before the rename and its folder after it: the record is on disk before the install
  // removes its mark, so a power loss right after "Готово" leaves a ready pack, not one whose
  // files must be checked and fetched again.
  Status written = write_file_atomically(
      path_, dump_compact(pack_meta_to_json(meta)),
      {.mode = 0644, .exact_mode = true, .sync = true, .max_bytes = kPackMetaFileMaxBytes});
  // The play job logs the failure once, with the detail.
  if (!written) return file_failure("Не удалось записать pack-meta.json", written.error(), path_);
  if (Status synced = sync_folder(path_.parent_path()); !synced) {
    return file_failure("Не удалось записать pack-meta.json", synced.error(), path_.parent_path());
  }
  return ok_status();
}

void PackMetaFile::remove() const { remove_quietly(path_); }

Status PackMetaFile::remove_durably() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return file_failure("Не удалось убрать pack-meta.json", os_error(errno), path_);
  }
  // Also when it was gone already: an earlier removal may not have reached the disk.
  if (Status synced = sync_folder(path_.parent_path()); !synced) {
    return file_failure("Не удалось убрать pack-meta.json", synced.error(), path_.parent_path());
  }
  return ok_status();
}

const PackMetaRecord& PackMetaReads::of(const std::filesystem::path& instance_dir) {
  auto it = records_.find(instance_dir);
  if (it == records_.end()) {
    it = records_.emplace(instance_dir, PackMetaFile(instance_dir).read()).first;
  }
  return it->second;
}

}  // namespace veltrin
