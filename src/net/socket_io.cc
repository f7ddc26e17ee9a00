/*
 * Gives non-blocking sockets calls that block for a bounded time. Connecting, sending and
 * receiving try the system call first and poll only when the kernel cannot finish it at once. The
 * poll time-out is worked out afresh for every wait, so the operation's time-out starts again
 * after each bit of progress while the deadline keeps running down. A failed system call is
 * reported with its errno, a time-out or a closed connection with plain words.
 */
#include "net/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/io_error.h"

namespace veltrin {
namespace {

// The failed call's kind and errno kept, worded "<what>: <strerror's words>".
Error system_error(const char* what, int err) {
  Error failure = os_error(err);
  failure.message = std::string(what) + ": " + errno_words(err);
  return failure;
}

// Milliseconds to wait for the next event: the operation's time-out, cut at the deadline.
int wait_ms(const IoLimits& limits) {
  auto now = real_mono_now();
  // With the deadline past, poll gets 0: it still reports a socket that is ready now but does not
  // sleep.
  if (now >= limits.deadline) return 0;
  auto op = limits.op_timeout;
  if (limits.deadline != MonoTime::max()) {
    // Rounded up, because rounding down would turn the last 0.4 ms into 0 and report a time-out
    // before the deadline. With an operation time-out of 4000 ms and 1500.2 ms left, the wait is
    // 1501 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - now);
    op = std::min(op, left);
  }
  return static_cast<int>(std::max<int64_t>(0, op.count()));
}

// Polls for `events`; 1 when ready, 0 on time-out, -1 on error (errno set).
int wait_for(int fd, short events, const IoLimits& limits) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, wait_ms(limits));
    // A signal restarts the poll with a newly computed wait, so the deadline still holds but the
    // operation's time-out begins again.
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

// Compares single fields, so `length` and the IPv6 scope and flow label do not count. Any family
// but these two gives false, so an address never filled in does not even equal itself.
bool SocketAddress::same_endpoint(const SocketAddress& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    return a->sin6_port == b->sin6_port &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

std::optional<SocketAddress> parse_numeric_endpoint(std::string_view text) {
  // The last colon splits off the port, which leaves the colons of a bracketed IPv6 address in the
  // host.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // Five digits reach at most 99999, so the sum below cannot overflow before its range check.
  if (port_text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;

  SocketAddress out;
  // The brackets alone select IPv6: "[::1]:80" is parsed here, while "::1:80" goes on to the IPv4
  // parser and is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) != 1) return std::nullopt;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  std::string h(host);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1) return std::nullopt;
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  out.length = sizeof(sockaddr_in);
  return out;
}

Result<UniqueFd> tcp_connect(const SocketAddress& address, const IoLimits& limits) {
  // SOCK_NONBLOCK makes connect, send and recv return at once, which the time limits depend on;
  // SOCK_CLOEXEC keeps the descriptor out of programs started later with exec.
  UniqueFd s(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return system_error("socket", errno);
  if (::connect(s.get(), address.get(), address.length) == 0) return s;
  // EINPROGRESS is the usual answer of a non-blocking connect: the attempt goes on and its end
  // shows as writability.
  if (errno != EINPROGRESS) return system_error("connect", errno);
  int r = wait_for(s.get(), POLLOUT, limits);
  if (r < 0) return system_error("poll", errno);
  if (r == 0) return make_error("connect: timed out");
  // Writable only means that the attempt has ended. SO_ERROR tells how, for example ECONNREFUSED,
  // and without this query a refused connection would be returned as an open one.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return system_error("getsockopt", errno);
  }
  if (err != 0) return system_error("connect", err);
  return s;
}

Status send_all(const UniqueFd& socket, std::string_view data, const IoLimits& limits) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; the SIGPIPE raised
    // otherwise ends the process by default. The kernel may take only part of the data, so the
    // next round continues at `done`.
    ssize_t n = ::send(socket.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return system_error("send", errno);
    int r = wait_for(socket.get(), POLLOUT, limits);
    if (r < 0) return system_error("poll", errno);
    if (r == 0) return make_error("send: timed out");
  }
  return ok_status();
}

Status recv_exact(const UniqueFd& socket, char* out, size_t n, const IoLimits& limits) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::recv(socket.get(), out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    // Tested before errno, which recv does not set when the peer has ended its stream. A request
    // for 0 bytes never gets here and succeeds without touching the socket.
    if (got == 0) return make_error("recv: connection closed");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return system_error("recv", errno);
    int r = wait_for(socket.get(), POLLIN, limits);
    if (r < 0) return system_error("poll", errno);
    if (r == 0) return make_error("recv: timed out");
  }
  return ok_status();
}

// Also true when the peer has closed or an error is pending, since poll reports those as events
// too; the next read tells them apart.
bool wait_readable(const UniqueFd& socket, const IoLimits& limits) {
  return wait_for(socket.get(), POLLIN, limits) > 0;
}

}  // namespace veltrin
