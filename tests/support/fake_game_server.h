// FakeGameServer: a scripted game server on 127.0.0.1 that speaks the status side of the Server
// List Ping. For each connection it reads the handshake and the status request, records them,
// then sends the scripted reply: at once, after a delay, one byte at a time (a trickling peer),
// or not at all (the connection is closed at once or left hanging).
//
// Connections are served one after another on the server's own thread; the test thread reads
// the record. Nothing leaves loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veltrin::testing {

struct PingBehaviour {
  std::string reply;                     // bytes sent after the request arrived
  std::chrono::milliseconds delay{0};    // pause before the reply
  std::chrono::milliseconds trickle{0};  // when set, the pause between single bytes
  bool close_without_reading = false;    // accept, then close at once
};

class FakeGameServer {
 public:
  // Listens on 127.0.0.1:`port`; 0 picks a free port.
  explicit FakeGameServer(PingBehaviour behaviour, uint16_t port = 0);
  ~FakeGameServer();
  FakeGameServer(const FakeGameServer&) = delete;
  FakeGameServer& operator=(const FakeGameServer&) = delete;

  uint16_t port() const { return port_; }
  // What each connection sent before the reply (handshake frame and status request).
  std::vector<std::string> requests() const;
  int connections() const { return connections_; }

 private:
  void run();
  void serve(int fd);
  bool pause(std::chrono::milliseconds d);  // false when the server is stopping

  PingBehaviour behaviour_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

// A status reply frame: frame length, packet id 0, text length, text.
std::string status_frame(std::string_view text);
// The same with any text length field (negative, too long, ...).
std::string status_frame_with_length(int32_t text_length, std::string_view text);

}  // namespace veltrin::testing
