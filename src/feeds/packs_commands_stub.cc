// Placeholders until the packs feed exists: no update is known and the watcher has nothing to do.
#include "feeds/packs_commands.h"

namespace veltrin {

Result<json> pack_update_command(const AppHandlePtr&) { return json{{"available", false}}; }
void run_pack_update_watcher(AppHandlePtr) {}

}  // namespace veltrin
