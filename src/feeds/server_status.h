// The game server's status for the page: players online, slots and latency of the selected
// pack's server, found through its DNS SRV record and its plain name and asked with the Server
// List Ping.
//
// The answer is {"ok": true, "online": true, "players", "max", "ping"} or {"ok": false,
// "online": false, "error"}; nothing fails. Each call probes from scratch and blocks its thread:
// the SRV look-up first, within a budget of its own, then each candidate (its name look-up and
// its ping) within one ping's time, all of it bounded by one overall deadline. The system's name
// look-up cannot be interrupted, so it runs on a helper thread that the probe stops waiting for
// at the candidate's deadline and that ends on its own later. Every time-out is read through the
// clock (`clock_timeout`), so tests can shorten them. Any thread; calls share nothing.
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
  // The SRV look-up's own share of the time: a record not found by then is not waited for, so
  // resolvers that drop traffic never keep the plain host from being asked.
  std::chrono::milliseconds srv_budget{4000};
  // Each candidate (the SRV target, then the plain host) has one ping's time for its name look-up
  // and its addresses: the connect time-out and one read time-out (each blocked read or write
  // waits at most that).
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds io_timeout{4000};
  // Bounds the whole probe; the default leaves the look-up and both candidates their full time.
  std::chrono::milliseconds overall{20000};
  // The name look-up of a candidate; it runs on a thread of its own (it may outlive the probe, so
  // it must own what it uses) and is waited for only until the candidate's time is up.
  using Lookup = std::function<std::vector<SocketAddress>(const std::string& host, uint16_t port)>;
  Lookup lookup = system_address_lookup;
};

// The answer for a configured server address and port.
json probe_server_status(std::string_view server_ip, uint16_t port,
                         const StatusProbeOptions& options);

}  // namespace veltrin
