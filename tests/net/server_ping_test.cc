/*
 * Checks the server status exchange at byte level without a network: varints, the handshake frame,
 * the reply frame turned into JSON, and the player counts taken from that JSON. Replies are built
 * by frame helpers and read through a MemoryReader, so malformed lengths and texts can be fed in
 * directly.
 */
#include "net/server_ping.h"

#include <gtest/gtest.h>

#include "support/fake_game_server.h"

namespace veltrin {
namespace {

Result<int32_t> varint_of(const std::string& bytes) {
  MemoryReader r(bytes);
  return read_status_varint(r);
}

TEST(StatusVarint, EncodesAndDecodes) {
  struct Case {
    uint32_t value;
    // Seven bits a byte, lowest first, with bit 7 set when more follow: 763 is 5 * 128 + 123, so
    // 0x7B becomes 0xFB and 0x05 comes after it. Zero is built by count because a "\0" literal
    // would make an empty string.
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')},
      {127, "\x7F"},
      {128, "\x80\x01"},
      {763, "\xFB\x05"},
      {0xFFFFFFFF, "\xFF\xFF\xFF\xFF\x0F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_varint(c.value), c.bytes) << c.value;
    auto back = varint_of(c.bytes);
    ASSERT_TRUE(back) << c.value;
    // Decoding gives a signed value, so 0xFFFFFFFF comes back as -1 and is cast before comparing.
    EXPECT_EQ(static_cast<uint32_t>(*back), c.value);
  }
  // A fifth byte keeps only its low 4 bits; with bit 7 set it is an error.
  EXPECT_EQ(*varint_of("\x80\x80\x80\x80\x7F"), static_cast<int32_t>(0xF0000000));
  auto bad = varint_of("\xFF\xFF\xFF\xFF\x8F");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "varint");
  EXPECT_FALSE(varint_of("\x80"));  // ends in the middle
}

TEST(HandshakeFrame, CarriesProtocolHostPortAndNextState) {
  // The explicit size keeps the zero byte from ending the string. The first byte, 0x10, counts the
  // 16 bytes after it; the port 25565 is 0x63DD, high byte first.
  std::string want("\x10\x00\xFB\x05\x09mc.ex.org\x63\xDD\x01", 17);
  EXPECT_EQ(build_handshake_frame("mc.ex.org", 25565), want);
}

TEST(StatusReply, ReadsTheFirstFrameAndClampsTheTextLength) {
  using testing::status_frame;
  using testing::status_frame_with_length;
  // Bytes after the first frame must not disturb its parsing.
  std::string frame = status_frame(R"({"players":{"online":1}})") + "trailing";
  MemoryReader ok(frame);
  auto doc = read_status_reply(ok);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["players"]["online"], 1);

  std::string negative_frame = status_frame_with_length(-1, "{}");
  MemoryReader negative(negative_frame);
  EXPECT_FALSE(read_status_reply(negative));  // an empty text is not JSON

  std::string invalid_frame = status_frame("\"\xFF\"");
  MemoryReader invalid_utf8(invalid_frame);
  auto replaced = read_status_reply(invalid_utf8);
  ASSERT_TRUE(replaced);
  // The single invalid byte 0xFF is replaced by U+FFFD instead of failing the reply.
  EXPECT_EQ(*replaced, "\xEF\xBF\xBD");

  // A length above the cap reads the cap's worth of bytes; the cut text is no longer JSON.
  std::string big = "\"" + std::string(kMaxStatusTextBytes, 'a') + "\"";
  // With its quotes the text is two bytes over the cap, so the cut loses the closing quote.
  std::string big_frame = status_frame(big);
  MemoryReader too_long(big_frame);
  EXPECT_FALSE(read_status_reply(too_long));
  // The frame promises ten bytes of text but holds two.
  std::string short_frame = status_frame_with_length(10, "{}");
  MemoryReader short_text(short_frame);
  EXPECT_FALSE(read_status_reply(short_text));
}

TEST(StatusCounts, TakesNonNegativeIntegersAndTheSampleLength) {
  struct Case {
    const char* doc;
    // The expected players value is the larger of the online number and the sample length: 3 with
    // five entries gives 5, 7 with one gives 7. Fractions, negatives, strings and a sample that is
    // not an array count as zero.
    uint64_t players, max;
  } cases[] = {
      {R"({"players":{"online":3,"max":20,"sample":[1,2,3,4,5]}})", 5, 20},
      {R"({"players":{"online":7,"max":20,"sample":[1]}})", 7, 20},
      {R"({"players":{"online":2.0,"max":-1}})", 0, 0},
      {R"({"players":{"online":-1,"sample":[{},{}]}})", 2, 0},
      {R"({"players":{"online":"4","sample":{}}})", 0, 0},
      {R"({"players":[1,2]})", 0, 0},
      {R"([])", 0, 0},
      {R"({"players":{"online":18446744073709551615,"max":1}})", 18446744073709551615u, 1},
  };
  for (const Case& c : cases) {
    PingReply r = status_counts(json::parse(c.doc));
    EXPECT_EQ(r.players, c.players) << c.doc;
    EXPECT_EQ(r.max, c.max) << c.doc;
  }
}

}  // namespace
}  // namespace veltrin
