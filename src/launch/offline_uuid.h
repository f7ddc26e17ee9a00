// The UUID a player without a session plays under: the name-based (MD5, version 3) UUID of
// "OfflinePlayer:" + name, as the game itself derives it. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace veltrin {

// 36 lower-case characters in 8-4-4-4-12 groups; "Notch" gives
// "b50ad385-829d-3141-a216-7e7d7539ba7f". The name is taken as given (UTF-8, possibly empty).
std::string offline_uuid(std::string_view username);

}  // namespace veltrin
