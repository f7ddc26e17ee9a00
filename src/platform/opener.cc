/*
 * Hands the configured opener and the target to `spawn_detached` and returns its status unchanged.
 */
#include "platform/opener.h"

#include "core/builtin.h"
#include "platform/process.h"

namespace veltrin {

Status open_with_desktop(const std::string& target) {
  return spawn_detached(builtin().opener, {target});
}

}  // namespace veltrin
