// Placeholder bodies until the install-and-play job exists; each refuses.
#include "game/game_commands.h"

namespace veltrin {

Result<json> play_command(const AppHandlePtr&) {
  return make_error("Команда «play» пока недоступна");
}
Result<json> reinstall_command(const AppHandlePtr&) {
  return make_error("Команда «reinstall» пока недоступна");
}

}  // namespace veltrin
