// The demo service's pack archive: a small ZIP laid out like a community pack ("mmc-pack.json"
// naming the game 1.20.1 and Forge 47.4.13, and a "minecraft" pack folder with ten tiny mod jars
// in "mods" and a "config" folder), built in memory with stored entries and fixed times so its
// bytes, size and SHA-256 are the same on every start. Any thread; no shared state.
#pragma once

#include <string>
#include <string_view>

namespace veltrin::demo {

// The archive's bytes.
std::string demo_pack_zip();

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace veltrin::demo
