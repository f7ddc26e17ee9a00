// Placeholder body until the mods list exists; it refuses.
#include "install/install_commands.h"

namespace veltrin {

Result<json> mods_command(const AppHandlePtr&, const std::string&) {
  return make_error("Команда «mods» пока недоступна");
}

}  // namespace veltrin
