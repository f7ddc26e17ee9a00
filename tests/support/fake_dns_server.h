// FakeDnsServer: a scripted DNS server on 127.0.0.1 that answers over UDP and TCP on one port
// and records every query it receives. A script decides the replies to each query: well-formed
// answers, garbage, replies with another ID, replies sent from another address, truncated or
// oversized TCP frames, or silence. Helpers below build SRV replies.
//
// The server runs on its own thread; the test thread reads the record. Nothing leaves loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veltrin::testing {

enum class DnsTransport { kUdp, kTcp };

struct DnsReply {
  std::string bytes;                // the DNS message
  bool from_other_address = false;  // UDP: sent from another loopback address, not the server's
  bool raw_tcp = false;             // TCP: write `bytes` as they are, no length prefix added
};

class FakeDnsServer {
 public:
  // The replies for one query, sent in order; empty means silence.
  using Script = std::function<std::vector<DnsReply>(DnsTransport, const std::string& query)>;

  explicit FakeDnsServer(Script script);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  // "127.0.0.1:<port>", as the launcher's resolver list names it.
  std::string endpoint() const;
  uint16_t port() const { return port_; }

  struct Query {
    DnsTransport transport;
    std::string bytes;
  };
  std::vector<Query> queries() const;

 private:
  void run();
  void handle_tcp(int fd);

  Script script_;
  int udp_ = -1;
  int tcp_ = -1;
  int other_ = -1;  // UDP socket on another loopback address
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Query> queries_;  // guarded by mu_
  std::thread thread_;
};

struct SrvRecordSpec {
  std::string target;  // dotted name; "" is the root name
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t type = 33;  // another type makes a non-SRV record with the same RDATA
};

// A name in DNS wire form (labels, then a zero byte).
std::string encode_dns_name(std::string_view dotted);
uint16_t dns_id(const std::string& message);
std::string with_dns_id(std::string message, uint16_t id);
// A reply to `query`: its ID and question echoed, the records as answers whose owner name points
// back at the question.
std::string srv_reply(const std::string& query, const std::vector<SrvRecordSpec>& answers);
// A TCP frame: 16-bit big-endian length, then the message.
std::string tcp_frame(const std::string& message);

}  // namespace veltrin::testing
