/*
 * Judges a version document by the "id" inside it, keeping that id with the file's stamp so that
 * an unchanged document is normally not parsed again.
 */
#include "provision/version_document.h"

#include <sys/stat.h>

#include "core/file_io.h"
#include "core/json.h"
#include "provision/game_files.h"

namespace veltrin {

std::string forge_version_id(std::string_view minecraft_version, std::string_view forge_version) {
  return std::string(minecraft_version) + "-forge-" + std::string(forge_version);
}

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool version_document_is(const std::filesystem::path& file, std::string_view id) {
  static StampedReads<std::string> ids;  // the "id" each file read gave
  const std::string read_id = ids.get(
      file,
      [](const std::filesystem::path& f) {
        return get_string(read_json_or_empty(f, kVersionDocumentMaxBytes), "id")
            .value_or(std::string());
      },
      std::string());
  // A missing file, an unreadable document and one without a text "id" all give the empty string,
  // so an empty `id` would match them without this test.
  return !id.empty() && read_id == id;
}

}  // namespace veltrin
