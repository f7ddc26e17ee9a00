// Placeholder bodies until the state command and the opener commands exist; each refuses.
#include "core/core_commands.h"

namespace veltrin {

Result<json> state_command(const AppHandlePtr&) {
  return make_error("Команда «state» пока недоступна");
}
Result<json> open_data_command(const AppHandlePtr&) {
  return make_error("Команда «open_data» пока недоступна");
}
Result<json> open_site_command(const std::string&) {
  return make_error("Команда «open_site» пока недоступна");
}

}  // namespace veltrin
