/*
 * Builds one JSON profile from up to two version files: the child is read first, a text
 * "inheritsFrom" in it leads to the parent, and the child is laid over a copy of that parent. A
 * load checks only the parent's id; the child's goes into the path as given, so
 * `check_launch_versions` has to pass before it. No state is kept between calls.
 */
#include "launch/version_profile.h"

#include "core/file_io.h"
#include "core/text.h"
#include "provision/game_files.h"
#include "provision/version_document.h"
#include "security/relative_path.h"

namespace veltrin {
namespace {

// The array under `key` of `obj`, or none.
const json* array_member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

// A null list counts as empty, so the result is an array even when both are null. Duplicates are
// kept.
json concat_lists(const json* first, const json* second) {
  json out = json::array();
  for (const json* list : {first, second}) {
    if (list == nullptr) continue;
    for (const json& item : *list) out.push_back(item);
  }
  return out;
}

}  // namespace

Status check_launch_versions(std::string_view minecraft_version, std::string_view forge_version) {
  if (is_plain_segment(minecraft_version) && is_plain_segment(forge_version)) {
    return ok_status();
  }
  std::string id = to_utf8_lossy(forge_version_id(minecraft_version, forge_version));
  return make_error("Недопустимая версия игры или Forge: " + id,
                    "launch refused: version id is not a plain folder name");
}

std::filesystem::path version_file_path(const std::filesystem::path& game_root,
                                        std::string_view id) {
  std::string name(id);
  return game_root / "versions" / name / (name + ".json");
}

json merge_version_profile(const json& child, const json& parent) {
  json profile = parent;
  for (const auto& [key, value] : child.items()) {
    if (key == "libraries") {
      profile["libraries"] =
          concat_lists(array_member(parent, "libraries"), value.is_array() ? &value : nullptr);
    } else if (key == "arguments") {
      // A parent value that is not an object stays and the child's is dropped. With two objects,
      // "game" [a] in the parent and [b] in the child give [a, b].
      json start = parent.contains("arguments") ? parent["arguments"] : json::object();
      if (start.is_object() && value.is_object()) {
        for (const char* list : {"game", "jvm"}) {
          start[list] = concat_lists(array_member(start, list), array_member(value, list));
        }
      }
      profile["arguments"] = std::move(start);
    } else {
      profile[key] = value;
    }
  }
  return profile;
}

Result<json> load_version_profile(const std::filesystem::path& game_root,
                                  std::string_view version_id) {
  json child =
      read_json_or_empty(version_file_path(game_root, version_id), kVersionDocumentMaxBytes);
  if (!child.is_object() || child.empty()) {
    return make_error("Нет " + to_utf8_lossy(version_id) + ".json",
                      "version file missing, unreadable or empty");
  }
  auto inherits = child.find("inheritsFrom");
  if (inherits == child.end() || !inherits->is_string()) return child;
  const std::string& parent_id = inherits->get_ref<const std::string&>();
  // This id comes from the file's text, so it is checked before it becomes part of a path. A
  // refused one gives an empty object, and the merge still runs on it.
  json parent =
      is_plain_segment(parent_id)
          ? read_json_or_empty(version_file_path(game_root, parent_id), kVersionDocumentMaxBytes)
          : json::object();
  if (!parent.is_object()) return child;
  return merge_version_profile(child, parent);
}

}  // namespace veltrin
