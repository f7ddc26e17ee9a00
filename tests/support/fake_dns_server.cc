/*
 * Answers DNS queries on loopback over UDP and TCP with whatever replies a test's script returns,
 * and keeps a copy of each query it read. One thread serves both sockets in turn and also runs the
 * script, so a slow script or a stalled TCP client holds up other queries. The mutex guards only
 * the query list, which tests read from their own threads. The free functions at the end build the
 * wire-format messages a script can return.
 */
#include "support/fake_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace veltrin::testing {
namespace {

// Appends the high byte first, as DNS wants: 0x8180 becomes 0x81, 0x80.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

sockaddr_in loopback(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

bool bind_to(int fd, const char* ip, uint16_t port) {
  sockaddr_in a = loopback(ip, port);
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Reads exactly n bytes within 2 s; false when the peer closes or stalls.
bool read_exact(int fd, char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    // recv may return only part of what was asked for, hence the loop; the 2 s limit starts afresh
    // with each wait.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    ssize_t got = recv(fd, out + done, n - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

FakeDnsServer::FakeDnsServer(Script script) : script_(std::move(script)) {
  // UDP and TCP share one port: try ephemeral UDP ports until TCP can take the same one.
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel choose, getsockname reads the choice back, and TCP then
    // asks for the same number. If any step fails, both sockets are closed and port_ stays 0,
    // which keeps the loop going.
    if (bind_to(udp_, "127.0.0.1", 0) &&
        getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        bind_to(tcp_, "127.0.0.1", ntohs(a.sin_port)) && listen(tcp_, 8) == 0) {
      port_ = ntohs(a.sin_port);
    } else {
      close(udp_);
      close(tcp_);
    }
  }
  if (port_ == 0) throw std::runtime_error("FakeDnsServer: no free port");
  // Replies "from another address": the same port on 127.0.0.2 where loopback has it, else
  // another port on 127.0.0.1.
  other_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (!bind_to(other_, "127.0.0.2", port_)) bind_to(other_, "127.0.0.1", 0);
  if (pipe(wake_) != 0) throw std::runtime_error("FakeDnsServer: pipe");
  // Started last, because run() uses the sockets and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

FakeDnsServer::~FakeDnsServer() {
  // The flag is set before the byte is written, so the thread finds it set when the pipe wakes its
  // poll, which has no time-out. The descriptors are closed only after the join, when the thread
  // can no longer use them.
  stop_ = true;
  char b = 0;
  (void)!write(wake_[1], &b, 1);
  thread_.join();
  for (int fd : {udp_, tcp_, other_, wake_[0], wake_[1]}) close(fd);
}

std::string FakeDnsServer::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<FakeDnsServer::Query> FakeDnsServer::queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

void FakeDnsServer::run() {
  while (!stop_) {
    pollfd p[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 3, -1) <= 0) continue;
    if (stop_) break;
    if (p[0].revents & POLLIN) {
      char buf[65536];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string query(buf, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before any reply is sent, so a client that has its answer will find its query
        // in the list. The lock ends before the script runs, so a script may call queries()
        // without deadlock.
        queries_.push_back({DnsTransport::kUdp, query});
      }
      for (const DnsReply& r : script_(DnsTransport::kUdp, query)) {
        int fd = r.from_other_address ? other_ : udp_;
        sendto(fd, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
    if (p[1].revents & POLLIN) {
      int fd = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        handle_tcp(fd);
        close(fd);
      }
    }
  }
}

void FakeDnsServer::handle_tcp(int fd) {
  char len_bytes[2];
  if (!read_exact(fd, len_bytes, 2)) return;
  // The casts to unsigned char stop bytes of 0x80 and above from being sign-extended. Bytes 0x01,
  // 0x2C give a length of 300.
  size_t len =
      (static_cast<unsigned char>(len_bytes[0]) << 8) | static_cast<unsigned char>(len_bytes[1]);
  std::string query(len, '\0');
  if (!read_exact(fd, query.data(), len)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queries_.push_back({DnsTransport::kTcp, query});
  }
  for (const DnsReply& r : script_(DnsTransport::kTcp, query)) {
    std::string out = r.raw_tcp ? r.bytes : tcp_frame(r.bytes);
    (void)!send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
}

// Writes a length byte before each label and a zero at the end: "a.bc" becomes 1, 'a', 2, 'b',
// 'c', 0. An empty name gives just the zero, and a trailing dot adds nothing.
std::string encode_dns_name(std::string_view dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

uint16_t dns_id(const std::string& message) {
  if (message.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<unsigned char>(message[0]) << 8) |
                               static_cast<unsigned char>(message[1]));
}

std::string with_dns_id(std::string message, uint16_t id) {
  if (message.size() >= 2) {
    message[0] = static_cast<char>(id >> 8);
    message[1] = static_cast<char>(id & 0xFF);
  }
  return message;
}

std::string srv_reply(const std::string& query, const std::vector<SrvRecordSpec>& answers) {
  std::string out;
  put16(out, dns_id(query));
  put16(out, 0x8180);  // response, recursion desired and available
  put16(out, 1);
  put16(out, static_cast<uint16_t>(answers.size()));
  put16(out, 0);
  put16(out, 0);
  // Echoes what follows the 12-byte header as the question; a query with no more than a header
  // adds nothing.
  out += query.size() > 12 ? query.substr(12) : std::string();
  for (const SrvRecordSpec& a : answers) {
    // A compression pointer: the top two bits mark it, and the rest is offset 12, where the
    // question starts right after the header.
    out += "\xC0\x0C";  // owner: the question's name
    put16(out, a.type);
    put16(out, 1);
    // The explicit length keeps the leading zero bytes, at which a plain literal would end. 0x012C
    // is 300.
    out += std::string("\x00\x00\x01\x2C", 4);  // TTL 300
    std::string target = encode_dns_name(a.target);
    // The data length counts priority, weight and port, two bytes each, plus the encoded target:
    // "a.bc" takes 6 bytes, giving 12.
    put16(out, static_cast<uint16_t>(6 + target.size()));
    put16(out, a.priority);
    put16(out, a.weight);
    put16(out, a.port);
    out += target;
  }
  return out;
}

std::string tcp_frame(const std::string& message) {
  std::string out;
  put16(out, static_cast<uint16_t>(message.size()));
  return out + message;
}

}  // namespace veltrin::testing
