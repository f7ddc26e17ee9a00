// The status commands and the news thread as the dispatcher and the start-up hook call them.
#include "feeds/feed_commands.h"

#include "config/config.h"
#include "config/pack_context.h"
#include "core/builtin.h"
#include "feeds/news.h"
#include "feeds/server_status.h"
#include "feeds/site_link.h"

namespace veltrin {

Result<json> site_link_command(const AppHandlePtr& /*app*/) {
  return probe_site_link(load_launcher_config());
}

Result<json> server_status_command(const AppHandlePtr& /*app*/) {
  PackContext context = selected_pack_context();
  StatusProbeOptions options;
  options.resolvers = builtin().dns_resolvers;
  return probe_server_status(context.server_ip, context.server_port, options);
}

void news_refresh_thread(AppHandlePtr app) {
  NewsRefreshOptions options;
  options.load_config = [] { return load_launcher_config(); };
  run_news_refresh(*app, options);
}

}  // namespace veltrin
