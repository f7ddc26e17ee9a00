// The pack root: the folder, at or below the extraction root, whose "mods" folder holds the
// pack's jar files; and, when none is found, the short list of folder names shown to the player.
//
// Folders are visited in the order the system lists them; only the wrapper folders
// ("minecraft", "overrides", ".minecraft") are tried before their siblings. Links are followed;
// entries that cannot be read are passed over. Plain functions over the file system; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltrin {

// `folder` when its "mods" holds more than 4 jar files, else the first such folder below it
// (wrapper folders first at each level), down to depth 5; none when there is none.
std::optional<std::filesystem::path> find_pack_root(const std::filesystem::path& folder, int depth);

// Up to 8 folder names from the 3 levels below `folder`, depth first, joined with ", "; "пустой
// архив" when there are none.
std::string list_archive_root_names(const std::filesystem::path& folder);

// The walk behind `list_archive_root_names`: appends folder names to `names` until it holds 8.
void list_entries_recursive(const std::filesystem::path& folder, int depth,
                            std::vector<std::string>& names);

// The next entry of the listing that is a folder (links followed), or none at its end.
std::optional<std::filesystem::path> next_subdirectory(std::filesystem::directory_iterator& it);

// True when `a` is named like a wrapper folder and `b` is not.
bool wrapper_dir_first(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace veltrin
