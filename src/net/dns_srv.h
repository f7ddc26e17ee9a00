// DNS SRV look-up of a game server ("_minecraft._tcp." + host), built and read by the launcher
// itself rather than the system resolver: one query sent over UDP to each resolver in turn and,
// when none gave a usable record, over TCP to the first two.
//
// A reply counts only when it carries the query's ID and, over UDP, comes from the resolver that
// was asked; anything else is ignored while the wait for the real reply goes on. The ID is drawn
// at random for each look-up so that it cannot be guessed. Each resolver is asked over a UDP
// socket connected to it, so one that refuses (nothing listens on its port) moves the look-up on
// to the next at once rather than after its whole wait.
//
// Everything blocks the calling thread; nothing is shared between calls. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace veltrin {

struct SrvTarget {
  std::string target;  // host name, labels joined with ".", no trailing "."
  uint16_t port = 0;   // never 0

  bool operator==(const SrvTarget&) const = default;
};

struct DnsLookupLimits {
  std::chrono::milliseconds udp_timeout{2000};  // per resolver, from the send
  std::chrono::milliseconds tcp_connect{3000};
  std::chrono::milliseconds tcp_read{3000};  // per read; the reply has two (length, message)
  // No wait of the look-up goes past this point (real time), whatever the time-outs above allow.
  MonoTime deadline = MonoTime::max();
};

// The SRV query for "_minecraft._tcp." + host with the given ID; none when a label of that name
// is empty or longer than 63 bytes.
std::optional<std::string> build_srv_query(std::string_view host, uint16_t id);

// The first usable SRV record of a reply, in message order; none when there is none or the
// message is malformed. Header ID, flags and response code are not looked at here.
std::optional<SrvTarget> parse_srv_answer(std::string_view message);

// The name starting at `start` (labels and compression pointers, at most 15 of them together)
// and the offset where the record continues after it; none when malformed.
std::optional<std::pair<std::string, size_t>> read_dns_name(std::string_view message, size_t start);

// Asks `resolvers` ("ip:port" each, in order; unusable entries are skipped) for the SRV record of
// `host` (already trimmed). None when no resolver gave a usable record.
std::optional<SrvTarget> resolve_minecraft_srv(std::string_view host,
                                               const std::vector<std::string>& resolvers,
                                               const DnsLookupLimits& limits = {});

}  // namespace veltrin
