// Blocking socket I/O with time limits, for the DNS SRV client and the Server List Ping.
//
// Every wait is bounded twice: by the time-out of the single operation (one connect, one blocked
// read or write) and by an overall deadline that the caller sets for its whole exchange, so a peer
// that trickles bytes cannot hold the caller longer than the deadline. Sockets are non-blocking
// underneath and waited for with poll(2), each held by a `UniqueFd` (core/unique_fd.h). Any thread;
// each socket belongs to one thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace veltrin {

// The limits of one exchange: each blocked operation waits at most `op_timeout`, and none waits
// past `deadline` (real time, `real_mono_now`).
struct IoLimits {
  std::chrono::milliseconds op_timeout;
  MonoTime deadline = MonoTime::max();
};

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  // Same family, address and port.
  bool same_endpoint(const SocketAddress& other) const;
};

// "a.b.c.d:port" or "[v6]:port" with a numeric address and a port 1..65535; none otherwise.
std::optional<SocketAddress> parse_numeric_endpoint(std::string_view text);

// Opens a TCP connection; the connect waits at most `limits`.
Result<UniqueFd> tcp_connect(const SocketAddress& address, const IoLimits& limits);

// Writes all of `data`.
Status send_all(const UniqueFd& socket, std::string_view data, const IoLimits& limits);

// Reads exactly `n` bytes into `out`; a peer that closes first is an error.
Status recv_exact(const UniqueFd& socket, char* out, size_t n, const IoLimits& limits);

// Waits until the socket is readable; false on time-out or error.
bool wait_readable(const UniqueFd& socket, const IoLimits& limits);

}  // namespace veltrin
