#include "game/agent_pending.h"

namespace veltrin {

// Placeholder until the authentication agent lands: no agent can be provided yet.
Result<std::filesystem::path> ensure_authlib_injector(const std::filesystem::path&) {
  return make_error("Не удалось получить authlib-injector", "the agent is not built in yet");
}

}  // namespace veltrin
