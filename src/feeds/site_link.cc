/*
 * Tests whether the web service responds, with a single request. probe_site_link sends it to
 * site_probe_address and folds a client that cannot be built, a failed request and an unexpected
 * body alike into "online": false.
 */
#include "feeds/site_link.h"

#include "net/http_client.h"

namespace veltrin {

std::string site_probe_address(const LauncherConfig& config) {
  return normalize_base_url(get_string(config, "site_url").value_or("")) + "/api/news.php";
}

json probe_site_link(const LauncherConfig& config, const SiteLinkOptions& options) {
  HttpClientOptions o;
  o.connect_timeout = options.connect_timeout;
  o.total_timeout = options.total_timeout;
  o.redirects = RedirectPolicy::any(10);
  o.ca_file = options.ca_file;
  bool online = false;
  if (auto client = HttpClient::build(o)) {
    auto reply = client.value()->send(HttpRequest::get(site_probe_address(config)));
    // The terms run left to right, so the reply is tested before it is read.
    online = reply && reply->status >= 200 && reply->status <= 299 && !reply->body_error &&
             reply->body.find("\"items\"") != std::string::npos;
  }
  return json{{"ok", true}, {"online", online}};
}

}  // namespace veltrin
