// Placeholder bodies until clearing and the mods list exist; each refuses.
#include "install/install_commands.h"

namespace veltrin {

Result<json> clear_files_command(const AppHandlePtr&) {
  return make_error("Команда «clear_files» пока недоступна");
}

}  // namespace veltrin
