#include "feeds/server_status.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/text.h"
#include "core/worker_group.h"
#include "net/server_ping.h"
#include "net/socket_io.h"

namespace veltrin {
namespace {

struct Candidate {
  std::string host;
  uint16_t port;
};

json offline(const char* error) { return json{{"ok", false}, {"online", false}, {"error", error}}; }

// One name look-up handed to a helper thread; the thread and the waiting probe share it.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<SocketAddress> addresses;
};

// The addresses of `host` as `lookup` gives them, or none when it has not answered by `deadline`.
// The system's look-up cannot be called off, so it runs on a thread of its own that the probe
// stops waiting for at the deadline; the thread owns copies of everything it uses and ends when
// the look-up does (the system's own time-outs bound that).
std::vector<SocketAddress> lookup_until(const StatusProbeOptions::Lookup& lookup,
                                        const std::string& host, uint16_t port, MonoTime deadline) {
  auto pending = std::make_shared<PendingLookup>();
  Status started = start_detached(
      [pending, lookup, host, port] {
        std::vector<SocketAddress> found;
        try {
          found = lookup(host, port);
        } catch (...) {
          // no addresses
        }
        std::lock_guard lock(pending->mu);
        pending->addresses = std::move(found);
        pending->done = true;
        pending->done_cv.notify_all();
      },
      thread_start_failed("проверку сервера"));
  if (!started) return {};
  std::unique_lock lock(pending->mu);
  if (!pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; })) return {};
  return std::move(pending->addresses);
}

}  // namespace

std::vector<SocketAddress> system_address_lookup(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::vector<SocketAddress> out;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress sa;
    std::memcpy(&sa.storage, a->ai_addr, a->ai_addrlen);
    sa.length = a->ai_addrlen;
    out.push_back(sa);
  }
  freeaddrinfo(list);
  return out;
}

json probe_server_status(std::string_view server_ip, uint16_t port,
                         const StatusProbeOptions& options) {
  std::string host = trim_ws_copy(server_ip);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host == "CHANGE_ME") return offline("нет адреса");

  const MonoTime start = real_mono_now();
  const MonoTime deadline = start + clock_timeout(options.overall);
  DnsLookupLimits dns = options.dns;
  dns.udp_timeout = clock_timeout(dns.udp_timeout);
  dns.tcp_connect = clock_timeout(dns.tcp_connect);
  dns.tcp_read = clock_timeout(dns.tcp_read);
  dns.deadline = std::min({dns.deadline, start + clock_timeout(options.srv_budget), deadline});
  std::vector<Candidate> candidates;
  if (auto srv = resolve_minecraft_srv(host, options.resolvers, dns)) {
    candidates.push_back({srv->target, srv->port});
  }
  if (candidates.empty() || candidates[0].host != host || candidates[0].port != port) {
    candidates.push_back({host, port});
  }

  const std::chrono::milliseconds connect_timeout = clock_timeout(options.connect_timeout);
  const std::chrono::milliseconds io_timeout = clock_timeout(options.io_timeout);
  std::optional<PingReply> best;
  for (const Candidate& c : candidates) {
    // Whatever the look-up and the candidate before took, this one has a ping's time.
    PingLimits limits{connect_timeout, io_timeout,
                      std::min(real_mono_now() + connect_timeout + io_timeout, deadline)};
    if (real_mono_now() >= limits.deadline) break;
    for (const SocketAddress& address :
         lookup_until(options.lookup, c.host, c.port, limits.deadline)) {
      if (real_mono_now() >= limits.deadline) break;
      auto reply = ping_game_server(address, host, c.port, limits);
      if (!reply) continue;
      if (!best || reply->players > best->players ||
          (reply->players == best->players && reply->max > best->max)) {
        best = *reply;
      }
      break;
    }
  }
  if (!best) return offline("Сервер выключен");
  return json{{"ok", true},
              {"online", true},
              {"players", best->players},
              {"max", best->max},
              {"ping", best->ping_ms}};
}

}  // namespace veltrin
