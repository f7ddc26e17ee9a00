// The status probe against fake resolvers and fake game servers on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "feeds/server_status.h"
#include "net/server_ping.h"
#include "support/fake_clock.h"
#include "support/fake_dns_server.h"
#include "support/fake_game_server.h"

namespace veltrin {
namespace {

using namespace std::chrono_literals;
using testing::DnsReply;
using testing::DnsTransport;
using testing::FakeDnsServer;
using testing::FakeGameServer;
using testing::PingBehaviour;
using testing::status_frame;

FakeDnsServer::Script srv_to(std::string target, uint16_t port) {
  return [=](DnsTransport, const std::string& q) -> std::vector<DnsReply> {
    return {{testing::srv_reply(q, {{target, port}})}};
  };
}

FakeDnsServer::Script no_record() {
  return [](DnsTransport, const std::string& q) -> std::vector<DnsReply> {
    return {{testing::srv_reply(q, {})}};
  };
}

PingBehaviour answers(uint64_t online, uint64_t max) {
  return {status_frame(json{{"players", {{"online", online}, {"max", max}}}}.dump())};
}

// The probe's own time-outs: no fake here stays silent (each answers, refuses or closes at once),
// so these cost nothing, and a peer that is only slow under load never looks dead. A test of a
// time-out sets its own.
StatusProbeOptions options_for(const FakeDnsServer& dns) {
  StatusProbeOptions o;
  o.resolvers = {dns.endpoint()};
  return o;
}

// A resolver on a network that drops DNS traffic: its UDP port takes queries and never answers,
// and its TCP port, whose accept queue is already full, never completes a connection.
class SilentResolver {
 public:
  SilentResolver() {
    for (int attempt = 0; attempt < 50 && tcp_ < 0; ++attempt) {
      udp_ = bound(SOCK_DGRAM, 0);
      tcp_ = bound(SOCK_STREAM, port_);
      if (tcp_ < 0) ::close(udp_);
    }
    if (tcp_ < 0 || ::listen(tcp_, 0) != 0) ADD_FAILURE() << "no silent resolver";
    // One connection nobody accepts fills the queue; later connects wait for their time-out.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port_);
    (void)!::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~SilentResolver() {
    for (int fd : {filler_, tcp_, udp_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  // A socket of `type` bound to 127.0.0.1:`port` (0: any free one, kept in port_); -1 on failure.
  int bound(int type, uint16_t port) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a = loopback(port);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    port_ = ntohs(a.sin_port);
    return fd;
  }

  int udp_ = -1;
  int tcp_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

// A port on loopback where nothing listens.
uint16_t closed_port() {
  FakeGameServer gone(PingBehaviour{});
  return gone.port();
}

TEST(ProbeServerStatus, AnswersForAServerReachedDirectly) {
  FakeDnsServer dns(no_record());
  FakeGameServer server(answers(3, 20));
  json answer = probe_server_status(" 127.0.0.1.. ", server.port(), options_for(dns));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["online"], true);
  EXPECT_EQ(answer["players"], 3);
  EXPECT_EQ(answer["max"], 20);
  EXPECT_TRUE(answer["ping"].is_number_unsigned());
  EXPECT_EQ(answer.size(), 5u);
  // The trimmed name went into the SRV query and into the handshake.
  ASSERT_EQ(dns.queries().size(), 2u);  // UDP, then TCP
  EXPECT_NE(dns.queries()[0].bytes.find(std::string("\x0a_minecraft\x04_tcp\x03"
                                                    "127",
                                                    20)),
            std::string::npos);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            build_handshake_frame("127.0.0.1", server.port()) + std::string(kStatusRequestFrame));
}

TEST(ProbeServerStatus, ProbesTheSrvTargetFirstWithTheConfiguredName) {
  FakeGameServer via_srv(answers(2, 10));
  FakeGameServer direct(answers(2, 10));
  FakeDnsServer dns(srv_to("127.0.0.1", via_srv.port()));
  // "127.1" is 127.0.0.1 to the system resolver but another name to the probe.
  json answer = probe_server_status("127.1", direct.port(), options_for(dns));
  EXPECT_EQ(answer["players"], 2);
  ASSERT_EQ(via_srv.requests().size(), 1u);
  EXPECT_EQ(via_srv.requests()[0],
            build_handshake_frame("127.1", via_srv.port()) + std::string(kStatusRequestFrame));
  EXPECT_EQ(direct.connections(), 1);  // both candidates are probed
}

TEST(ProbeServerStatus, KeepsTheBestAnswer) {
  struct Case {
    uint64_t srv_players, srv_max, direct_players, direct_max, want_players, want_max;
  } cases[] = {
      {1, 10, 4, 10, 4, 10},  // more players wins
      {4, 10, 4, 20, 4, 20},  // equal players: more slots wins
      {4, 20, 4, 20, 4, 20},  // equal: the first stays
      {5, 10, 4, 90, 5, 10},
  };
  for (const Case& c : cases) {
    FakeGameServer via_srv(answers(c.srv_players, c.srv_max));
    FakeGameServer direct(answers(c.direct_players, c.direct_max));
    FakeDnsServer dns(srv_to("127.0.0.1", via_srv.port()));
    json answer = probe_server_status("127.0.0.1", direct.port(), options_for(dns));
    EXPECT_EQ(answer["players"], c.want_players);
    EXPECT_EQ(answer["max"], c.want_max);
  }
}

TEST(ProbeServerStatus, ProbesOnceWhenTheSrvRecordNamesTheSameServer) {
  FakeGameServer server(answers(1, 1));
  FakeDnsServer dns(srv_to("127.0.0.1.", server.port()));
  EXPECT_EQ(probe_server_status("127.0.0.1", server.port(), options_for(dns))["online"], true);
  EXPECT_EQ(server.connections(), 1);
}

TEST(ProbeServerStatus, ReportsADownServer) {
  FakeDnsServer dns(no_record());
  json want = {{"ok", false}, {"online", false}, {"error", "Сервер выключен"}};
  EXPECT_EQ(probe_server_status("127.0.0.1", closed_port(), options_for(dns)), want);

  // Broken peers count as down: a closed connection, a bad VarInt, a negative text length.
  PingBehaviour broken[] = {
      {{}, 0ms, 0ms, /*close_without_reading=*/true},
      {std::string("\xFF\xFF\xFF\xFF\xFF", 5)},
      {testing::status_frame_with_length(-1, "{}")},
      {status_frame("<html>")},
  };
  for (const PingBehaviour& b : broken) {
    FakeGameServer server(b);
    EXPECT_EQ(probe_server_status("127.0.0.1", server.port(), options_for(dns)), want);
  }
}

TEST(ProbeServerStatus, NeedsAnAddress) {
  FakeDnsServer dns(no_record());
  json want = {{"ok", false}, {"online", false}, {"error", "нет адреса"}};
  for (const char* ip : {"", "  ", "...", "CHANGE_ME", " CHANGE_ME. "}) {
    EXPECT_EQ(probe_server_status(ip, 25565, options_for(dns)), want) << ip;
  }
  EXPECT_TRUE(dns.queries().empty());
  // Only the exact placeholder counts; another spelling is looked up like any name.
  StatusProbeOptions o = options_for(dns);
  // The look-up runs on a thread of its own, so it owns what it writes.
  auto looked_up = std::make_shared<std::vector<std::string>>();
  o.lookup = [looked_up](const std::string& host, uint16_t) {
    looked_up->push_back(host);
    return std::vector<SocketAddress>{};
  };
  EXPECT_EQ(probe_server_status("change_me", 25565, o)["error"], "Сервер выключен");
  EXPECT_FALSE(dns.queries().empty());
  EXPECT_EQ(*looked_up, std::vector<std::string>{"change_me"});
}

TEST(ProbeServerStatus, OneDeadlineBoundsATricklingServer) {
  FakeDnsServer dns(no_record());
  // Each byte arrives well within the per-read time-out, but the whole reply would take ~10 s.
  PingBehaviour trickle = answers(1, 1);
  trickle.trickle = 200ms;
  FakeGameServer server(trickle);
  StatusProbeOptions o = options_for(dns);
  o.overall = 1s;
  json answer = probe_server_status("127.0.0.1", server.port(), o);
  // The server had the request and was trickling its reply, which would have counted had the
  // probe read it to its end: the probe gave up before.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(answer["error"], "Сервер выключен");
}

TEST(ProbeServerStatus, TheDeadlineCoversTheSrvLookUp) {
  // A resolver that never answers would hold the look-up for its full UDP wait of a minute; the
  // probe's one deadline ends it long before, and then nothing is left for a ping.
  FakeDnsServer dns([](DnsTransport, const std::string&) { return std::vector<DnsReply>{}; });
  FakeGameServer server(answers(1, 1));
  StatusProbeOptions o = options_for(dns);
  o.dns.udp_timeout = 60s;
  o.srv_budget = 60s;
  o.overall = 300ms;
  auto start = std::chrono::steady_clock::now();
  json answer = probe_server_status("127.0.0.1", server.port(), o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, o.dns.udp_timeout);
  EXPECT_EQ(answer["error"], "Сервер выключен");
  EXPECT_EQ(server.connections(), 0);
}

TEST(ProbeServerStatus, TheLookUpLeavesEachCandidateAPing) {
  // Every time-out at 1/20: the look-up's 4 s are 200 ms, a ping's 4 s + 4 s are 400 ms and the
  // whole probe's 20 s are 1 s; a resolver that drops traffic costs the look-up its whole budget.
  testing::FastTimeouts fast(50ms);
  SilentResolver silent[3];
  std::vector<std::string> dropping = {silent[0].endpoint(), silent[1].endpoint(),
                                       silent[2].endpoint()};
  FakeGameServer up(answers(4, 30));
  FakeGameServer mute({status_frame("{}"), /*delay=*/60s});  // takes the request, never answers
  FakeDnsServer to_mute(srv_to("127.0.0.1", mute.port()));

  struct Case {
    const char* name;
    std::vector<std::string> resolvers;
    uint16_t server_port;
    json want;
  } cases[] = {
      {"resolvers drop traffic, the server is up",
       dropping,
       up.port(),
       {{"players", 4}, {"max", 30}}},
      {"the SRV target never answers, the plain host does",
       {to_mute.endpoint()},
       up.port(),
       {{"players", 4}, {"max", 30}}},
      {"resolvers drop traffic, the server never answers",
       dropping,
       mute.port(),
       {{"error", "Сервер выключен"}}},
  };
  for (const Case& c : cases) {
    StatusProbeOptions o;
    o.resolvers = c.resolvers;
    const int before = up.connections();
    json answer = probe_server_status("127.0.0.1", c.server_port, o);
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(answer[key], value) << c.name;
    if (c.server_port == up.port()) {
      EXPECT_EQ(up.connections(), before + 1) << c.name;
    }
  }
  // The SRV target that never answers had its ping too, before the plain host had its own.
  EXPECT_GE(mute.connections(), 1);
}

TEST(ProbeServerStatus, ASlowButTimelyServerCounts) {
  FakeDnsServer dns(no_record());
  PingBehaviour slow = answers(6, 8);
  slow.delay = 300ms;
  FakeGameServer server(slow);
  json answer = probe_server_status("127.0.0.1", server.port(), options_for(dns));
  EXPECT_EQ(answer["players"], 6);
  EXPECT_GE(answer["ping"].get<uint64_t>(), 300u);
}

TEST(ProbeServerStatus, ANameLookUpThatNeverAnswersEndsAtTheCandidatesDeadline) {
  // The SRV target's name goes to a system resolver that never answers; the plain host's name
  // resolves. Every time-out at 1/20, so the stuck candidate's ping time is 400 ms.
  testing::FastTimeouts fast(50ms);
  FakeGameServer up(answers(5, 40));
  FakeDnsServer dns(srv_to("stuck.invalid", up.port()));
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool forced = false;  // opened by the watchdog, the probe still waiting
  };
  auto gate = std::make_shared<Gate>();
  StatusProbeOptions o = options_for(dns);
  o.lookup = [gate](const std::string& host, uint16_t port) {
    if (host != "stuck.invalid") return system_address_lookup(host, port);
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::vector<SocketAddress>{};
  };
  // The stuck look-up's own end: only the watchdog ends it, long after the candidate's time, so
  // that a probe that waits for it is seen failing instead of hanging.
  std::thread watchdog([gate] {
    std::unique_lock lock(gate->mu);
    if (!gate->cv.wait_for(lock, 30s, [&] { return gate->open; })) {
      gate->forced = true;
      gate->open = true;
      gate->cv.notify_all();
    }
  });
  json answer = probe_server_status("127.0.0.1", up.port(), o);
  bool waited_for_the_look_up = false;
  {
    std::lock_guard lock(gate->mu);
    waited_for_the_look_up = gate->forced;
    gate->open = true;
    gate->cv.notify_all();
  }
  watchdog.join();
  EXPECT_FALSE(waited_for_the_look_up);
  EXPECT_EQ(answer["players"], 5);
  EXPECT_EQ(up.connections(), 1);
}

}  // namespace
}  // namespace veltrin
