// The game server's status for the page: players online, slots and latency of the selected
// pack's server, found through its DNS SRV record and its plain name and asked with the Server
// List Ping.
//
// The answer is {"ok": true, "online": true, "players", "max", "ping"} or {"ok": false,
// "online": false, "error"}; nothing fails. Each call probes from scratch and blocks its thread:
// the SRV look-up first, then every candidate address in turn, all of it bounded by one overall
// deadline. Any thread; calls share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "net/dns_srv.h"
#include "net/socket_io.h"

namespace veltrin {

// The system resolver: the addresses of a name and port, in the order it gives them.
std::vector<SocketAddress> system_address_lookup(const std::string& host, uint16_t port);

struct StatusProbeOptions {
  std::vector<std::string> resolvers;  // "ip:port", asked in order
  DnsLookupLimits dns;
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds io_timeout{4000};
  // Bounds the SRV look-up and the probing of all candidates together, so neither a slow
  // resolver nor a server that trickles its reply can hold the answer back for long.
  std::chrono::milliseconds overall{12000};
  std::function<std::vector<SocketAddress>(const std::string& host, uint16_t port)> lookup =
      system_address_lookup;
};

// The answer for a configured server address and port.
json probe_server_status(std::string_view server_ip, uint16_t port,
                         const StatusProbeOptions& options);

}  // namespace veltrin
