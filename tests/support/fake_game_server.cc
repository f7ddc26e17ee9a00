/*
 * Binds a loopback listener in the constructor and serves it from one background thread. The
 * accept loop takes a connection, reads and stores the client's opening bytes, sends the scripted
 * reply, then holds the socket until the client leaves or the server stops. The destructor sets
 * the stop flag, joins the thread and closes the listener last, since the thread still polls it.
 * The frame builders at the end make reply bytes for a script.
 */
#include "support/fake_game_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace veltrin::testing {
namespace {

// Seven bits a byte, lowest group first, the top bit set while more follow: 300 gives AC 02. The
// do-while makes 0 one zero byte.
std::string varint(uint32_t v) {
  std::string out;
  do {
    auto b = static_cast<unsigned char>(v & 0x7F);
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}

// Reads one byte within 2 s.
bool read_byte(int fd, char* out) {
  pollfd p{fd, POLLIN, 0};
  // Time-out and poll error both count as failure, and so does a closed peer, for which recv gives
  // 0.
  if (poll(&p, 1, 2000) <= 0) return false;
  return recv(fd, out, 1, 0) == 1;
}

}  // namespace

FakeGameServer::FakeGameServer(PingBehaviour behaviour, uint16_t port)
    : behaviour_(std::move(behaviour)) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;  // a fixed port is taken again at once after a restart
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the port, so getsockname writes the real one back into `a`.
  if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 8) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listen_);
    throw std::runtime_error("FakeGameServer: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

FakeGameServer::~FakeGameServer() {
  stop_ = true;
  thread_.join();
  close(listen_);
}

std::vector<std::string> FakeGameServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Sleeps in 5 ms slices so that a long delay does not hold up the destructor's join.
bool FakeGameServer::pause(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (!stop_ && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stop_;
}

void FakeGameServer::run() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    serve(fd);
    close(fd);
  }
}

void FakeGameServer::serve(int fd) {
  if (behaviour_.close_without_reading) return;
  // The handshake frame (a VarInt length, then that many bytes), then the 2-byte request.
  std::string got;
  uint32_t frame_len = 0;
  // At most five bytes, shifts 0 to 28, enough for 32 bits: AC 02 gives 0x2C + (2 << 7) = 300.
  for (int shift = 0; shift < 35; shift += 7) {
    char c;
    if (!read_byte(fd, &c)) return;
    got.push_back(c);
    frame_len |= static_cast<uint32_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) break;
  }
  for (uint32_t k = 0; k < frame_len + 2; ++k) {
    char c;
    // A short read still gets recorded and answered, unlike a failure in the length above, which
    // drops the connection unrecorded.
    if (!read_byte(fd, &c)) break;
    got.push_back(c);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(got);
  }
  if (!pause(behaviour_.delay)) return;
  if (behaviour_.trickle.count() == 0) {
    (void)!send(fd, behaviour_.reply.data(), behaviour_.reply.size(), MSG_NOSIGNAL);
  } else {
    for (char c : behaviour_.reply) {
      if (send(fd, &c, 1, MSG_NOSIGNAL) != 1 || !pause(behaviour_.trickle)) return;
    }
  }
  // Keep the connection until the client is done with it.
  char c;
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 20);
    if (r < 0 || (r > 0 && recv(fd, &c, 1, 0) <= 0)) break;
  }
}

// Only the inner field can lie: the outer length counts the real bytes. Length 2 with "{}" gives
// 04 00 02 7B 7D; a length of -1 is written as FF FF FF FF 0F.
std::string status_frame_with_length(int32_t text_length, std::string_view text) {
  std::string body = std::string(1, '\0') + varint(static_cast<uint32_t>(text_length));
  body += text;
  return varint(static_cast<uint32_t>(body.size())) + body;
}

std::string status_frame(std::string_view text) {
  return status_frame_with_length(static_cast<int32_t>(text.size()), text);
}

}  // namespace veltrin::testing
