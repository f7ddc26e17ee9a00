/*
 * Runs the packs feed for the page's command and for the watcher thread.
 */
#include "feeds/packs_commands.h"

#include "core/shared_state.h"
#include "feeds/packs_feed.h"

namespace veltrin {

Result<json> pack_update_command(const AppHandlePtr& app) {
  // The result is ignored, so an earlier record still answers after a failed refresh.
  if (app) refresh_packs_feed(*app, kPacksFeedCommandSeconds);
  return pack_update_record().value_or(json{{"available", false}});
}

void run_pack_update_watcher(AppHandlePtr app) {
  if (!app) return;
  run_pack_update_watcher_while(*app, [] { return true; });
}

}  // namespace veltrin
