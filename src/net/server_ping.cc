/*
 * Asks a game server for its status over one TCP connection: it sends the handshake and the status
 * request, reads one reply and reduces its JSON to player counts and a time. The reply parser
 * takes its bytes from a `ByteReader`, so it works on a socket and on memory alike. The first step
 * that fails ends the ping with its error.
 */
#include "net/server_ping.h"

#include <algorithm>
#include <chrono>

#include "core/text.h"

namespace veltrin {
namespace {

// The member `key` of the object "players", when both exist.
const json* players_member(const json& status, const char* key) {
  if (!status.is_object()) return nullptr;
  auto players = status.find("players");
  if (players == status.end() || !players->is_object()) return nullptr;
  auto v = players->find(key);
  // The pointer leads into `status` and is valid only while that document lives unchanged.
  return v == players->end() ? nullptr : &*v;
}

// A missing member, a negative number, a fraction or a string all count as 0.
uint64_t non_negative_or_zero(const json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0)
    return static_cast<uint64_t>(v->get<int64_t>());
  return 0;
}

}  // namespace

// All or nothing: when fewer than `n` bytes are left, nothing is consumed.
Status MemoryReader::read(char* out, size_t n) {
  if (n > bytes_.size()) return make_error("unexpected end of data");
  std::copy_n(bytes_.data(), n, out);
  bytes_.remove_prefix(n);
  return ok_status();
}

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC 02. The
// do-while lets 0 still yield one byte.
std::string encode_varint(uint32_t value) {
  std::string out;
  do {
    auto byte = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

Result<int32_t> read_status_varint(ByteReader& reader) {
  uint32_t value = 0;
  for (int k = 0; k < 5; ++k) {
    char c = 0;
    if (Status st = reader.read(&c, 1); !st) return st.error();
    auto b = static_cast<unsigned char>(c);
    // Four bytes fill bits 0 to 27, so the fifth has room for four bits and may not announce a
    // sixth: FF FF FF FF 0F reads as -1.
    if (k == 4) {
      if (b & 0x80) return make_error("varint");
      value |= static_cast<uint32_t>(b & 0x0F) << 28;
      break;
    }
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * k);
    if (!(b & 0x80)) break;
  }
  return static_cast<int32_t>(value);
}

// The length in front counts the body only, so the body is built first. The port goes high byte
// first: 25565 is 63 DD.
std::string build_handshake_frame(std::string_view host, uint16_t port) {
  std::string body;
  body.push_back('\0');  // packet id
  body += encode_varint(static_cast<uint32_t>(kStatusProtocolVersion));
  body += encode_varint(static_cast<uint32_t>(host.size()));
  body += host;
  body.push_back(static_cast<char>(port >> 8));
  body.push_back(static_cast<char>(port & 0xFF));
  body.push_back('\x01');  // next state: status
  return encode_varint(static_cast<uint32_t>(body.size())) + body;
}

Result<json> read_status_reply(ByteReader& reader) {
  for (int k = 0; k < 2; ++k) {  // frame length and packet id, not checked
    if (auto v = read_status_varint(reader); !v) return v.error();
  }
  auto n = read_status_varint(reader);
  if (!n) return n.error();
  // A negative length counts as 0, and the cap bounds the allocation whatever length the server
  // announces.
  size_t len = *n <= 0 ? 0 : std::min(static_cast<size_t>(*n), kMaxStatusTextBytes);
  std::string text(len, '\0');
  if (Status st = reader.read(text.data(), len); !st) return st.error();
  size_t pos = 0;
  auto doc = parse_json(to_utf8_lossy(text), &pos);
  if (!doc) return make_error("status is not JSON", "at " + std::to_string(pos));
  return std::move(*doc);
}

PingReply status_counts(const json& status) {
  PingReply r;
  r.players = non_negative_or_zero(players_member(status, "online"));
  if (const json* sample = players_member(status, "sample"); sample && sample->is_array()) {
    // The larger figure wins: "online" 0 with three sample entries gives 3 players.
    r.players = std::max<uint64_t>(r.players, sample->size());
  }
  r.max = non_negative_or_zero(players_member(status, "max"));
  return r;
}

Result<PingReply> ping_game_server(const SocketAddress& address, std::string_view host,
                                   uint16_t port, const PingLimits& limits) {
  // Started before the connect, so `ping_ms` covers connecting, both sends and reading the reply.
  // Connect and later I/O have their own time-outs but share one deadline.
  auto t0 = real_mono_now();
  auto conn = tcp_connect(address, IoLimits{limits.connect_timeout, limits.deadline});
  if (!conn) return conn.error();
  IoLimits io{limits.io_timeout, limits.deadline};
  if (Status st = send_all(*conn, build_handshake_frame(host, port), io); !st) return st.error();
  if (Status st = send_all(*conn, kStatusRequestFrame, io); !st) return st.error();
  SocketReader reader(*conn, io);
  auto status = read_status_reply(reader);
  if (!status) return status.error();
  PingReply r = status_counts(*status);
  r.ping_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(real_mono_now() - t0).count());
  return r;
}

}  // namespace veltrin
