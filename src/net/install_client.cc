/*
 * Builds HTTP clients from a small shape plus the time-outs and low-speed rule they share, so
 * those cannot drift apart between clients. `build_http_client` only fills in a shape and leaves
 * the rest to `build_install_client`.
 */
#include "net/install_client.h"

#include "core/clock.h"

namespace veltrin {

Result<HttpClient::Ptr> build_install_client(const InstallClientShape& shape,
                                             std::stop_token stop) {
  HttpClientOptions o;
  o.stop = std::move(stop);
  o.connect_timeout = shape.connect_timeout;
  o.read_timeout = std::chrono::seconds(30);
  // No total time-out is set, so a big download may run for as long as it needs; at 1024 bytes a
  // second, a 60 s period must bring 61440 bytes.
  o.low_speed_limit = kLowSpeedLimit;
  o.low_speed_time = clock_timeout(kLowSpeedTime);
  o.redirects = RedirectPolicy::https_only(shape.redirect_limit);
  o.idle_connection_timeout = shape.idle_connection_timeout;
  o.max_idle_connections = shape.max_idle_connections;
  o.tcp_keepalive_idle = std::chrono::seconds(20);
  o.tcp_nodelay = true;
  o.http2 = shape.http2;
  auto built = HttpClient::build(std::move(o));
  if (!built) return make_error(built.error().text, built.error().debug);
  return std::move(built.value());
}

Result<HttpClient::Ptr> build_http_client(std::stop_token stop) {
  using std::chrono::seconds;
  return build_install_client({.connect_timeout = seconds(15),
                               .redirect_limit = 10,
                               .idle_connection_timeout = seconds(50),
                               .max_idle_connections = 64},
                              std::move(stop));
}

}  // namespace veltrin
