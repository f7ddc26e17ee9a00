// Placeholder bodies until the news and status units exist; each command refuses.
#include "feeds/feed_commands.h"

namespace veltrin {

Result<json> site_link_command(const AppHandlePtr&) {
  return make_error("Команда «site_link» пока недоступна");
}
Result<json> server_status_command(const AppHandlePtr&) {
  return make_error("Команда «server_status» пока недоступна");
}
void news_refresh_thread(AppHandlePtr) {}

}  // namespace veltrin
