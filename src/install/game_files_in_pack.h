// Game files shipped in a pack archive and the overrides copy.
//
// A pack may carry files of the shared game root (libraries, version profiles, assets, a Java
// runtime) laid out like a game folder; `find_bundled_game_folders` finds them and
// `install_bundled_game_files` takes them over into the game root. "mmc-pack.json" may name the
// game and Forge versions. `game_owned_folders` names the top-level folders of the pack tree the
// pack-file step leaves alone, and the overrides copy brings the pack's "overrides" into the
// instance under the same update rules as the pack's own files. Every copy goes through
// `copy_tree_changed`: only what is missing or changed is copied, nothing is ever deleted, no
// linked folder of the source is entered, a linked folder of the target (the player's) is copied
// into and stays a link, a link at a copied file's own name is replaced rather than written
// through, each file is written aside and renamed over, and a file kept as it stands is noted for
// the install's flush (core/write_back.h).
//
// Error texts are the operating system's own, with nothing added. No shared state; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/pack_context.h"
#include "config/update_rules.h"
#include "core/result.h"

namespace veltrin {

// Takes the game version ("net.minecraft") and Forge version ("net.minecraftforge") named by the
// components of "mmc-pack.json" in `extraction_root` into `ctx`; a later component wins, empty
// versions are ignored, a missing or broken file changes nothing.
void read_mmc_pack_components(PackContext& ctx, const std::filesystem::path& extraction_root);

// "libraries", "versions", "runtime", "natives", "logs", and "assets" when the pack root holds
// assets/objects or assets/indexes.
std::vector<std::string> game_owned_folders(const std::filesystem::path& pack_root);

// Appends the fifteen kept user names.
void push_kept_user_paths(std::vector<std::string>& names);

// "libraries", "versions", "assets", "runtime", "natives" and the kept user names.
std::vector<std::string> overrides_skip_names();

// Copies the tree `source` into `target`. Names equal (exactly) to one of `skip_names`, and
// "__MACOSX" and ".git", are left out at every depth. A file is copied unless the target holds
// a regular file of the same size and digest. With `rules`, each file goes as a pack file at its
// path relative to `target` would: not at all for `skip`, only when nothing is there for `keep`,
// `add_missing` and top-level options.txt / servers.dat, else when changed.
Status copy_tree_changed(const std::filesystem::path& source, const std::filesystem::path& target,
                         const std::vector<std::string>& skip_names,
                         const UpdateRules* rules = nullptr);

// The install's overrides step: when `extraction_root`/overrides has a "mods" or "config"
// folder, copies it into `instance_dir` with `overrides_skip_names` under `rules`.
Status copy_pack_overrides(const std::filesystem::path& extraction_root,
                           const std::filesystem::path& instance_dir, const UpdateRules& rules);

// The folders of `extraction_root` that hold game files: the root itself, its ".minecraft" and
// "minecraft", and the same below each of its folders, each when it holds "libraries",
// "versions" or "assets", or a "jre", "java" or "runtime" with a "bin".
std::vector<std::filesystem::path> find_bundled_game_folders(
    const std::filesystem::path& extraction_root);

// Takes the game files of `folders` (`find_bundled_game_folders`) into `game_root`, in order:
// "libraries", "versions" and "assets" into the same folders, "jre", "java" and "runtime" with a
// "bin" into runtime/pack. True when it wrote a file into "libraries", "versions" or "assets":
// a file of the game's own there may now differ from its official one.
Result<bool> install_bundled_game_files(const std::vector<std::filesystem::path>& folders,
                                        const std::filesystem::path& game_root);

}  // namespace veltrin
