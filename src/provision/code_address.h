// The rule for addresses that code is fetched from: the version documents, the client jar,
// libraries, asset indexes and the authentication agent come over https only, like the pack
// archive. A plain http address would let anyone on the way swap in code the game then runs, and
// a missing digest (libraries may have none) would not notice. Checked before any request.
//
// Pure functions; any thread.
#pragma once

#include <string_view>

#include "core/result.h"

namespace veltrin {

// Success for an address the https rule accepts (https, a host, no user name or password); else
// "Ссылка на файл игры должна быть https://, а не {address}".
Status require_https_code_address(std::string_view address);

}  // namespace veltrin
