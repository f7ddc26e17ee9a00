// The status commands and the news thread as the dispatcher and the start-up hook call them.
#include "feeds/feed_commands.h"

#include "core/builtin.h"
#include "core/config.h"
#include "core/pack_context.h"
#include "core/pack_records.h"
#include "feeds/news.h"
#include "feeds/server_status.h"
#include "feeds/site_link.h"

namespace veltrin {

Result<json> site_link_command(const AppHandlePtr& app) {
  return probe_site_link(load_launcher_config(*app));
}

Result<json> server_status_command(const AppHandlePtr& app) {
  PackContext context = build_pack_context(*app, selected_pack(*app));
  StatusProbeOptions options;
  options.resolvers = builtin().dns_resolvers;
  return probe_server_status(context.server_ip, context.server_port, options);
}

void news_refresh_thread(AppHandlePtr app) {
  NewsRefreshOptions options;
  options.load_config = [&app] { return load_launcher_config(*app); };
  run_news_refresh(*app, options);
}

}  // namespace veltrin
