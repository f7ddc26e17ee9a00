// The launch profile: the Forge version file of a pack merged with the game version it inherits
// from ("inheritsFrom", one level); its version id (`forge_version_id`,
// provision/version_document.h) names its folders.
//
// Reads version files only; never writes. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace veltrin {

// The guard before anything named by the version id (`forge_version_id`) is read, deleted or
// created: the game and Forge versions must each be one plain name segment (`is_plain_segment`), so
// the natives folder that a launch deletes and recreates always lies inside "natives". Refused with
// "Недопустимая версия игры или Forge: {}" (the version id).
Status check_launch_versions(std::string_view minecraft_version, std::string_view forge_version);

// <game root>/versions/<id>/<id>.json
std::filesystem::path version_file_path(const std::filesystem::path& game_root,
                                        std::string_view id);

// The child's members merged into a copy of `parent` (both objects), in the child's key order:
// "libraries" become the parent's list followed by the child's; "arguments" keep the parent's
// value (an empty object when it has none) and, when it and the child's value are both objects,
// get "game" and "jvm" as the parent's list followed by the child's (always written, empty
// lists when neither has one; the child's other members are dropped); every other member of the
// child replaces the parent's.
json merge_version_profile(const json& child, const json& parent);

// Reads the version file of `version_id` and, when it names a text "inheritsFrom", merges it into
// that parent's version file. Fails with "Нет {}.json" (the version id) when the version file is
// missing, unparsable, not an object or an empty object. A parent file that is missing,
// unparsable or named by an id that is not a plain name segment counts as an empty object; a
// parent that is not an object leaves the version file alone as the profile.
Result<json> load_version_profile(const std::filesystem::path& game_root,
                                  std::string_view version_id);

}  // namespace veltrin
