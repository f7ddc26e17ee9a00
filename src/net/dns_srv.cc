/*
 * Finds the host and port of a game server by encoding an SRV question, sending it to resolvers
 * and decoding what comes back. `resolve_minecraft_srv` builds the query once and uses the same
 * bytes and ID for the UDP round and, if that yields nothing, for the TCP round. Replies of both
 * go through `parse_srv_answer`, which reads names with `read_dns_name`. A failed exchange is an
 * empty optional and moves the look-up on to the next resolver; both rounds check the common
 * deadline before each one.
 */
#include "net/dns_srv.h"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cerrno>
#include <random>

#include "core/text.h"
#include "net/socket_io.h"

namespace veltrin {
namespace {

constexpr uint16_t kTypeSrv = 33;
constexpr size_t kUdpBufferSize = 1024;
constexpr size_t kTcpMaxReply = 4096;
constexpr size_t kTcpResolvers = 2;
// Labels and pointers count together, which also ends a name whose pointers form a loop.
constexpr int kMaxNameSteps = 15;

// Reads a big-endian number. The caller must have checked that `at + 1` lies inside `m`.
uint16_t be16(std::string_view m, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                               static_cast<unsigned char>(m[at + 1]));
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

uint16_t random_query_id() {
  uint16_t id = 0;
  // Without OpenSSL's generator the system's random device supplies the ID, so it never stays at 0
  // merely because the first source failed.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    std::random_device rd;
    id = static_cast<uint16_t>(rd());
  }
  return id;
}

// The end of a wait of `span` from now, cut at the look-up's deadline.
MonoTime until(std::chrono::milliseconds span, const DnsLookupLimits& limits) {
  const MonoTime now = real_mono_now();
  if (limits.deadline <= now) return now;
  // The time left is compared with `span` before anything is added: with 500 ms left and a span of
  // 2000 ms the wait ends at the deadline. The default deadline, the clock's maximum, takes the
  // other branch.
  return limits.deadline - now < span ? limits.deadline : now + span;
}

bool id_matches(std::string_view reply, uint16_t id) {
  return reply.size() >= 2 && be16(reply, 0) == id;
}

// One UDP exchange with `resolver`, on a socket of its own connected to it: the kernel then
// delivers only that resolver's datagrams, and reports its port-unreachable answer as a refusal,
// which ends the exchange at once instead of after the whole wait.
std::optional<SrvTarget> ask_udp_one(const std::string& query, uint16_t id,
                                     const SocketAddress& resolver, const DnsLookupLimits& limits) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return std::nullopt;
  if (::connect(s.get(), resolver.get(), resolver.length) != 0) return std::nullopt;
  if (::send(s.get(), query.data(), query.size(), MSG_NOSIGNAL) < 0) return std::nullopt;
  char buffer[kUdpBufferSize];
  // Wait out the resolver's time for a reply that is really its answer to this query; strays
  // (another sender, another ID) are dropped.
  IoLimits wait{limits.udp_timeout, until(limits.udp_timeout, limits)};
  while (wait_readable(s, wait)) {
    SocketAddress from;
    from.length = sizeof from.storage;
    // MSG_TRUNC makes the call return the datagram's full length even when the buffer is smaller:
    // 1500 bytes give n = 1500 with 1024 stored, hence the minimum taken below.
    ssize_t n = ::recvfrom(s.get(), buffer, sizeof buffer, MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from.storage), &from.length);
    if (n < 0) {
      // Nothing to read after all, or a signal: wait again. The end point in `wait` was fixed
      // before the loop, so retries do not extend it.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;  // refused or unreachable: the next resolver is asked at once
    }
    std::string_view reply(buffer, std::min(static_cast<size_t>(n), sizeof buffer));
    if (!from.same_endpoint(resolver) || !id_matches(reply, id)) continue;
    return parse_srv_answer(reply);
  }
  return std::nullopt;
}

std::optional<SrvTarget> ask_udp(const std::string& query, uint16_t id,
                                 const std::vector<SocketAddress>& resolvers,
                                 const DnsLookupLimits& limits) {
  for (const SocketAddress& resolver : resolvers) {
    if (real_mono_now() >= limits.deadline) break;
    // The UDP sockets are IPv4 only. An address of another family is passed over here but still
    // counts among the first two tried over TCP.
    if (resolver.family() != AF_INET) continue;
    if (auto target = ask_udp_one(query, id, resolver, limits)) return target;
  }
  return std::nullopt;
}

std::optional<SrvTarget> ask_tcp(const std::string& query, uint16_t id,
                                 const SocketAddress& resolver, const DnsLookupLimits& limits) {
  auto conn =
      tcp_connect(resolver, IoLimits{limits.tcp_connect, until(limits.tcp_connect, limits)});
  if (!conn) return std::nullopt;
  // The two reads of the reply share one deadline, so a resolver that trickles bytes costs no
  // more than two slow reads would.
  IoLimits io{limits.tcp_read, until(2 * limits.tcp_read, limits)};
  std::string framed;
  // Over TCP a DNS message is preceded by its length in two bytes, in both directions.
  put16(framed, static_cast<uint16_t>(query.size()));
  framed += query;
  if (!send_all(*conn, framed, io)) return std::nullopt;
  char len_bytes[2];
  if (!recv_exact(*conn, len_bytes, 2, io)) return std::nullopt;
  size_t len = be16(std::string_view(len_bytes, 2), 0);
  // The announced length is bounded before the reply's memory is allocated.
  if (len == 0 || len > kTcpMaxReply) return std::nullopt;
  std::string reply(len, '\0');
  if (!recv_exact(*conn, reply.data(), len, io)) return std::nullopt;
  if (!id_matches(reply, id)) return std::nullopt;
  return parse_srv_answer(reply);
}

}  // namespace

std::optional<std::string> build_srv_query(std::string_view host, uint16_t id) {
  std::string name = "_minecraft._tcp." + std::string(host);
  std::string out;
  put16(out, id);
  put16(out, 0x0100);  // standard query, recursion desired
  put16(out, 1);       // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    size_t end = dot == std::string::npos ? name.size() : dot;
    size_t len = end - start;
    // An empty label would read as the end of the name, and a length above 63 would run into the
    // top two bits, which mark a compression pointer. A host with a trailing dot is therefore
    // refused too.
    if (len == 0 || len > 63) return std::nullopt;
    // The host "mc.example.org" is written as 10 "_minecraft", 4 "_tcp", 2 "mc", 7 "example", 3
    // "org", then the closing 0.
    out.push_back(static_cast<char>(len));
    out.append(name, start, len);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  out.push_back('\0');
  put16(out, kTypeSrv);
  put16(out, 1);  // class IN
  return out;
}

std::optional<std::pair<std::string, size_t>> read_dns_name(std::string_view m, size_t start) {
  size_t i = start;
  int count = 0;
  std::optional<size_t> after_pointer;
  std::string name;
  for (;;) {
    if (i >= m.size()) return std::nullopt;
    auto b = static_cast<unsigned char>(m[i]);
    if (b == 0) return std::make_pair(std::move(name), after_pointer.value_or(i + 1));
    if (b >= 192) {
      if (i + 1 >= m.size()) return std::nullopt;
      // The low six bits and the next byte form an offset from the start of the message: C0 0C
      // gives 12, the first byte after the header.
      size_t target = (static_cast<size_t>(b - 192) << 8) | static_cast<unsigned char>(m[i + 1]);
      // Only the first pointer sets where the record continues; the labels read after it lie
      // elsewhere in the message.
      if (!after_pointer) after_pointer = i + 2;
      if (count == kMaxNameSteps) return std::nullopt;
      ++count;
      i = target;
      continue;
    }
    if (i + 1 + b > m.size()) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    name += to_utf8_lossy(m.substr(i + 1, b));
    ++count;
    if (count > kMaxNameSteps) return std::nullopt;
    i += 1 + b;
  }
}

std::optional<SrvTarget> parse_srv_answer(std::string_view m) {
  size_t n = m.size();
  if (n < 12) return std::nullopt;
  uint16_t answers = be16(m, 6);
  if (answers == 0) return std::nullopt;
  auto question = read_dns_name(m, 12);
  if (!question) return std::nullopt;
  // Skips the type and class of the question. One question is assumed, as in the query sent.
  size_t o = question->second + 4;
  for (uint16_t k = 0; k < answers; ++k) {
    auto owner = read_dns_name(m, o);
    if (!owner) return std::nullopt;
    size_t e = owner->second;
    // Ten fixed bytes follow the owner name: type, class, a four-byte TTL and the data length,
    // which sits at e + 8.
    if (e + 10 > n) return std::nullopt;
    size_t rdlength = be16(m, e + 8);
    size_t next = e + 10 + rdlength;
    if (next > n) return std::nullopt;
    // SRV data starts with priority, weight and port, two bytes each, so the port is at e + 14 and
    // the target at e + 16. Other record types, such as a CNAME ahead of the SRV record, are
    // stepped over by their length.
    if (be16(m, e) == kTypeSrv && rdlength >= 6) {
      uint16_t port = be16(m, e + 14);
      auto target = read_dns_name(m, e + 16);
      if (!target) return std::nullopt;
      std::string host = std::move(target->first);
      while (!host.empty() && host.back() == '.') host.pop_back();
      // A target of "." comes out empty and, like port 0, makes this record unusable without
      // ending the search; a malformed name ends it.
      if (!host.empty() && port != 0) return SrvTarget{std::move(host), port};
    }
    o = next;
  }
  return std::nullopt;
}

std::optional<SrvTarget> resolve_minecraft_srv(std::string_view host,
                                               const std::vector<std::string>& resolvers,
                                               const DnsLookupLimits& limits) {
  uint16_t id = random_query_id();
  // The name is checked before any socket is opened, so a host that cannot be encoded costs no
  // wait.
  auto query = build_srv_query(host, id);
  if (!query) return std::nullopt;
  std::vector<SocketAddress> addresses;
  for (const std::string& r : resolvers) {
    if (auto a = parse_numeric_endpoint(r)) addresses.push_back(*a);
  }
  if (auto target = ask_udp(*query, id, addresses, limits)) return target;
  // With the default limits one TCP attempt may take 3 s to connect and 6 s to exchange messages,
  // so the cap on resolvers also bounds the whole round.
  for (size_t k = 0; k < addresses.size() && k < kTcpResolvers; ++k) {
    if (real_mono_now() >= limits.deadline) break;
    if (auto target = ask_tcp(*query, id, addresses[k], limits)) return target;
  }
  return std::nullopt;
}

}  // namespace veltrin
