#include "net/install_client.h"

#include "core/clock.h"

namespace veltrin {

Result<HttpClient::Ptr> build_http_client(std::stop_token stop) {
  HttpClientOptions o;
  o.stop = std::move(stop);
  o.connect_timeout = std::chrono::seconds(15);
  o.read_timeout = std::chrono::seconds(30);
  o.low_speed_limit = kLowSpeedLimit;
  o.low_speed_time = clock_timeout(kLowSpeedTime);
  o.redirects = RedirectPolicy::https_only(10);
  o.idle_connection_timeout = std::chrono::seconds(50);
  o.max_idle_connections = 64;
  o.tcp_keepalive_idle = std::chrono::seconds(20);
  o.tcp_nodelay = true;
  auto built = HttpClient::build(std::move(o));
  if (!built) return make_error(built.error().text, built.error().debug);
  return std::move(built.value());
}

}  // namespace veltrin
