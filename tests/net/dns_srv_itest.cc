// The SRV look-up against fake resolvers on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/dns_srv.h"
#include "support/fake_dns_server.h"

namespace veltrin {
namespace {

using testing::DnsReply;
using testing::DnsTransport;
using testing::FakeDnsServer;
using testing::srv_reply;
using testing::tcp_frame;
using testing::with_dns_id;

// A resolver that answers gets the look-up's real limits, so a fake that is slow under load is
// never taken for a silent one. Only a UDP wait is ever spent in full (a fake that stays silent
// over UDP; over TCP the fakes answer or close at once), so `kShortUdp` shortens just that, for
// tests where a resolver stays silent over UDP by design.
constexpr DnsLookupLimits kPatient{};
constexpr DnsLookupLimits kShortUdp{std::chrono::milliseconds(250), kPatient.tcp_connect,
                                    kPatient.tcp_read};

FakeDnsServer::Script answer_on(DnsTransport where, const std::string& target, uint16_t port) {
  return [=](DnsTransport t, const std::string& q) -> std::vector<DnsReply> {
    if (t != where) return {};
    return {{srv_reply(q, {{target, port}})}};
  };
}

FakeDnsServer::Script silent() {
  return [](DnsTransport, const std::string&) { return std::vector<DnsReply>{}; };
}

size_t count(const FakeDnsServer& s, DnsTransport t) {
  size_t n = 0;
  for (const auto& q : s.queries()) n += q.transport == t;
  return n;
}

TEST(ResolveMinecraftSrv, AsksOverUdpWithTheQueryItBuilt) {
  FakeDnsServer dns(answer_on(DnsTransport::kUdp, "mc.example.org.", 25570));
  auto target = resolve_minecraft_srv("play.example.org", {dns.endpoint()}, kPatient);
  EXPECT_EQ(target, (SrvTarget{"mc.example.org", 25570}));
  auto queries = dns.queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].transport, DnsTransport::kUdp);
  uint16_t id = testing::dns_id(queries[0].bytes);
  EXPECT_EQ(queries[0].bytes, build_srv_query("play.example.org", id));
}

TEST(ResolveMinecraftSrv, IgnoresRepliesWithAnotherIdOrFromAnotherSender) {
  FakeDnsServer dns([](DnsTransport t, const std::string& q) -> std::vector<DnsReply> {
    if (t != DnsTransport::kUdp) return {};
    uint16_t wrong = static_cast<uint16_t>(testing::dns_id(q) + 1);
    return {{srv_reply(q, {{"spoofed.org", 1}}), /*from_other_address=*/true},
            {with_dns_id(srv_reply(q, {{"stale.org", 2}}), wrong)},
            {srv_reply(q, {{"real.org", 3}})}};
  });
  EXPECT_EQ(resolve_minecraft_srv("h.org", {dns.endpoint()}, kPatient), (SrvTarget{"real.org", 3}));
}

TEST(ResolveMinecraftSrv, ForgedRepliesAloneYieldNothing) {
  FakeDnsServer dns([](DnsTransport t, const std::string& q) -> std::vector<DnsReply> {
    uint16_t wrong = static_cast<uint16_t>(testing::dns_id(q) ^ 0xFFFF);
    std::vector<DnsReply> out{{with_dns_id(srv_reply(q, {{"forged.org", 2}}), wrong)}};
    if (t == DnsTransport::kUdp) out.push_back({srv_reply(q, {{"spoofed.org", 1}}), true});
    return out;
  });
  EXPECT_FALSE(resolve_minecraft_srv("h.org", {dns.endpoint()}, kShortUdp));
  EXPECT_EQ(count(dns, DnsTransport::kTcp), 1u);  // the TCP reply had the wrong id too
}

TEST(ResolveMinecraftSrv, MovesOnAfterGarbageOrAnEmptyAnswer) {
  FakeDnsServer garbage([](DnsTransport, const std::string& q) -> std::vector<DnsReply> {
    return {{q.substr(0, 2) + "\xFF\xFF garbage"}};
  });
  FakeDnsServer empty([](DnsTransport, const std::string& q) -> std::vector<DnsReply> {
    return {{srv_reply(q, {})}};
  });
  FakeDnsServer good(answer_on(DnsTransport::kUdp, "third.org", 9));
  auto target = resolve_minecraft_srv(
      "h.org", {garbage.endpoint(), empty.endpoint(), good.endpoint()}, kPatient);
  EXPECT_EQ(target, (SrvTarget{"third.org", 9}));
  EXPECT_EQ(count(garbage, DnsTransport::kTcp) + count(empty, DnsTransport::kTcp), 0u);
}

TEST(ResolveMinecraftSrv, FallsBackToTcpOnTheFirstTwoResolversOnly) {
  // A truncated UDP answer (TC set, no records) leads to TCP, where the second resolver answers.
  auto truncated = [](DnsTransport t, const std::string& q) -> std::vector<DnsReply> {
    if (t == DnsTransport::kUdp) {
      std::string r = srv_reply(q, {});
      r[2] = static_cast<char>(r[2] | 0x02);
      return {{r}};
    }
    return {};
  };
  FakeDnsServer first(truncated);
  FakeDnsServer second(answer_on(DnsTransport::kTcp, "over.tcp", 4));
  FakeDnsServer third(silent());
  auto target = resolve_minecraft_srv(
      "h.org", {first.endpoint(), second.endpoint(), third.endpoint()}, kShortUdp);
  EXPECT_EQ(target, (SrvTarget{"over.tcp", 4}));
  EXPECT_EQ(count(first, DnsTransport::kTcp), 1u);
  EXPECT_EQ(count(second, DnsTransport::kTcp), 1u);
  EXPECT_EQ(count(third, DnsTransport::kUdp), 1u);

  // Nobody answers: UDP asks all three, TCP the first two.
  FakeDnsServer a(silent()), b(silent()), c(silent());
  EXPECT_FALSE(
      resolve_minecraft_srv("h.org", {a.endpoint(), b.endpoint(), c.endpoint()}, kShortUdp));
  EXPECT_EQ(count(a, DnsTransport::kTcp) + count(b, DnsTransport::kTcp), 2u);
  EXPECT_EQ(count(c, DnsTransport::kTcp), 0u);
  EXPECT_EQ(count(c, DnsTransport::kUdp), 1u);
}

TEST(ResolveMinecraftSrv, ReadsTcpRepliesUpTo4096Bytes) {
  auto tcp_reply = [](size_t announced, size_t padded) {
    return [=](DnsTransport t, const std::string& q) -> std::vector<DnsReply> {
      if (t != DnsTransport::kTcp) return {};
      std::string msg = srv_reply(q, {{"big.org", 5}});
      msg.resize(padded, '\0');  // bytes after the records are not looked at
      std::string frame = tcp_frame(msg);
      frame[0] = static_cast<char>(announced >> 8);
      frame[1] = static_cast<char>(announced & 0xFF);
      return {{frame, false, /*raw_tcp=*/true}};
    };
  };
  struct Case {
    size_t announced, padded;
    bool found;
  } cases[] = {{4096, 4096, true}, {4097, 4097, false}, {0, 200, false}};
  for (const Case& c : cases) {
    FakeDnsServer dns(tcp_reply(c.announced, c.padded));
    EXPECT_EQ(resolve_minecraft_srv("h.org", {dns.endpoint()}, kShortUdp).has_value(), c.found)
        << c.announced;
  }
}

TEST(ResolveMinecraftSrv, SendsNothingForAnUnusableName) {
  FakeDnsServer dns(answer_on(DnsTransport::kUdp, "x.org", 1));
  EXPECT_FALSE(resolve_minecraft_srv("a..b", {dns.endpoint()}, kPatient));
  EXPECT_FALSE(resolve_minecraft_srv(std::string(64, 'a'), {dns.endpoint()}, kPatient));
  EXPECT_TRUE(dns.queries().empty());
}

// "127.0.0.1:port" of a UDP port where nothing listens: a query sent there is refused.
std::string refusing_resolver() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "no free UDP port";
  }
  if (fd >= 0) ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST(ResolveMinecraftSrv, MovesOnAtOnceFromAResolverThatRefuses) {
  FakeDnsServer dns(answer_on(DnsTransport::kUdp, "mc.example.org", 25570));
  // A wait that runs its course takes this long, so only the refusal can end the first
  // resolver's wait before it.
  DnsLookupLimits limits = kPatient;
  limits.udp_timeout = std::chrono::seconds(30);
  const MonoTime start = real_mono_now();
  auto target =
      resolve_minecraft_srv("play.example.org", {refusing_resolver(), dns.endpoint()}, limits);
  const auto took = real_mono_now() - start;
  EXPECT_EQ(target, (SrvTarget{"mc.example.org", 25570}));
  EXPECT_LT(took, limits.udp_timeout);
  EXPECT_EQ(count(dns, DnsTransport::kUdp), 1u);
  EXPECT_EQ(count(dns, DnsTransport::kTcp), 0u);
}

}  // namespace
}  // namespace veltrin
