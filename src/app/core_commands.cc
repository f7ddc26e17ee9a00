// Bodies of `state`, `open_data` and `open_site` (`settings` is in settings_command.cc).
#include "app/core_commands.h"

#include <system_error>

#include "app/state_snapshot.h"
#include "config/pack_context.h"
#include "config/pack_records.h"
#include "core/builtin.h"
#include "core/text.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "security/input_checks.h"
#include "security/url.h"

namespace veltrin {
namespace {

// The host of the built-in web-service address: the only host `open_site` opens.
std::string site_host() {
  auto base = parse_url(builtin().web_base_url);
  return base && base->host ? *base->host : std::string();
}

}  // namespace

Result<json> state_command(const AppHandlePtr& /*app*/) { return launcher_state_snapshot(); }

Result<json> open_data_command(const AppHandlePtr& /*app*/) {
  PackContext ctx = build_pack_context(selected_pack());
  std::error_code ec;
  std::filesystem::create_directories(ctx.instance_dir, ec);
  if (ec) return make_error(os_error_text(ec.value()));
  if (auto started = open_with_desktop(ctx.instance_dir.string()); !started) {
    return started.error();
  }
  return json{{"ok", true}};
}

Result<json> open_site_command(const std::string& url) {
  const std::string host = site_host();
  auto refused = [&] { return make_error("Можно открыть только сайт https://" + host); };
  auto parsed = require_https_url(url);
  if (!parsed || parsed->port || !parsed->host || parsed->host->empty()) return refused();
  std::string link_host = ascii_lower(*parsed->host);
  if (host.empty() || (link_host != host && link_host != "www." + host)) return refused();
  if (auto started = open_with_desktop(parsed->href()); !started) return started.error();
  return json(nullptr);
}

}  // namespace veltrin
