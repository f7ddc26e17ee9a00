// Bodies of `state`, `open_data` and `open_site` (`settings` is in settings_command.cc).
#include "app/core_commands.h"

#include <optional>
#include <system_error>

#include "app/state_snapshot.h"
#include "config/pack_context.h"
#include "core/builtin.h"
#include "core/io_error.h"
#include "core/launcher_log.h"
#include "core/text.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "security/input_checks.h"
#include "security/url.h"

namespace veltrin {
namespace {

// The built-in web-service address: its host is the only host `open_site` opens, and the port it
// names (only a demo or test build on loopback names one) the only port a link may name.
struct SiteAddress {
  std::string host;
  std::optional<uint16_t> port;
};

SiteAddress site_address() {
  auto base = parse_url(builtin().web_base_url);
  if (!base || !base->host) return {};
  return {*base->host, base->port};
}

// Opens `target` with the desktop's opener. A refusal reads in Russian ("{what}: {why}"); the
// system's own text goes to the log under `command`.
Status open_for_player(const std::string& target, std::string_view what, std::string_view command) {
  auto started = open_with_desktop(target);
  if (started) return ok_status();
  const std::string detail = builtin().opener + ": " + started.error().message;
  append_launcher_log(std::string(command) + ": " + detail);
  return make_error(std::string(what) + ": " + describe_start_failure(started.error()), detail);
}

}  // namespace

Result<json> state_command(const AppHandlePtr& /*app*/) { return launcher_state_snapshot(); }

// The player reads why in Russian; the system's own text goes to the log.
Result<json> open_data_command(const AppHandlePtr& /*app*/) {
  PackContext ctx = selected_pack_context();
  std::error_code ec;
  std::filesystem::create_directories(ctx.instance_dir, ec);
  if (ec) {
    Error failed = file_failure("Не удалось создать папку сборки", os_error(ec), ctx.instance_dir);
    append_launcher_log("open_data: " + failed.detail);
    return failed;
  }
  Status opened =
      open_for_player(ctx.instance_dir.string(), "Не удалось открыть папку", "open_data");
  if (!opened) return opened.error();
  return json{{"ok", true}};
}

Result<json> open_site_command(const std::string& url) {
  const SiteAddress site = site_address();
  const std::string& host = site.host;
  auto refused = [&] { return make_error("Можно открыть только сайт https://" + host); };
  auto parsed = require_https_url(url);
  if (!parsed || parsed->port != site.port || !parsed->host || parsed->host->empty()) {
    return refused();
  }
  std::string link_host = ascii_lower(*parsed->host);
  if (host.empty() || (link_host != host && link_host != "www." + host)) return refused();
  Status opened = open_for_player(parsed->href(), "Не удалось открыть сайт", "open_site");
  if (!opened) return opened.error();
  return json(nullptr);
}

}  // namespace veltrin
