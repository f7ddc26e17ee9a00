// The game's Server List Ping: a handshake (protocol 763, next state "status") and a status
// request over TCP, and the first reply frame read back as the server's status JSON.
//
// `ping_game_server` asks one socket address and measures the latency around the exchange. Every
// wait is bounded by `IoLimits` (per operation and an overall deadline, see socket_io.h). The
// frame reader works on any `ByteReader`, so it can be fed from memory as well as from a socket.
// Any thread; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "net/socket_io.h"

namespace veltrin {

inline constexpr int32_t kStatusProtocolVersion = 763;
inline constexpr size_t kMaxStatusTextBytes = 1'000'000;

// Where reply bytes come from.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Exactly `n` bytes, or an error.
  virtual Status read(char* out, size_t n) = 0;
};

class SocketReader : public ByteReader {
 public:
  SocketReader(const UniqueFd& socket, const IoLimits& limits) : socket_(socket), limits_(limits) {}
  Status read(char* out, size_t n) override { return recv_exact(socket_, out, n, limits_); }

 private:
  const UniqueFd& socket_;
  IoLimits limits_;
};

class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}
  Status read(char* out, size_t n) override;

 private:
  std::string_view bytes_;
};

// Groups of 7 bits, least significant first, bit 7 set on every byte but the last.
std::string encode_varint(uint32_t value);

// One VarInt, read a byte at a time; at most 5 bytes (a fifth with bit 7 set is the error
// "varint"; only its low 4 bits count).
Result<int32_t> read_status_varint(ByteReader& reader);

// Handshake frame for `host` (sent as the server address) and `port`.
std::string build_handshake_frame(std::string_view host, uint16_t port);
// Status request frame: length 1, packet id 0.
inline constexpr std::string_view kStatusRequestFrame{"\x01\x00", 2};

// Reads the first reply frame (length, packet id, text length, text) and parses the text as JSON.
// A text length of 0 or less reads as empty, above the cap as the cap.
Result<json> read_status_reply(ByteReader& reader);

struct PingReply {
  uint64_t players = 0;
  uint64_t max = 0;
  uint64_t ping_ms = 0;
};

// Players and max of a status document: "/players/online" and "/players/max" when non-negative
// integers (else 0); players is at least the length of a "/players/sample" array.
PingReply status_counts(const json& status);

struct PingLimits {
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds io_timeout{4000};  // each blocked read or write
  MonoTime deadline = MonoTime::max();
};

// Connects to `address`, sends the handshake (with `host`) and the status request, and reads
// the reply. The latency counts from before the connect to the parsed reply.
Result<PingReply> ping_game_server(const SocketAddress& address, std::string_view host,
                                   uint16_t port, const PingLimits& limits);

}  // namespace veltrin
