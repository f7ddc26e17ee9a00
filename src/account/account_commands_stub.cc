// Placeholder bodies until the account unit exists; each command refuses, the check does nothing.
#include "account/account_commands.h"

namespace veltrin {

Result<json> account_login_command(const AppHandlePtr&, const std::string&, const std::string&) {
  return make_error("Команда «account_login» пока недоступна");
}
Result<json> account_logout_command(const AppHandlePtr&) {
  return make_error("Команда «account_logout» пока недоступна");
}
Result<json> account_upload_skin_command(const AppHandlePtr&, const std::string&,
                                         const std::string&) {
  return make_error("Команда «account_upload_skin» пока недоступна");
}
void session_check_thread(AppHandlePtr) {}

}  // namespace veltrin
