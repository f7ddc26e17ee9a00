#include "net/dns_srv.h"

#include <gtest/gtest.h>

#include "support/fake_dns_server.h"

namespace veltrin {
namespace {

using testing::encode_dns_name;
using testing::srv_reply;
using testing::SrvRecordSpec;

std::string query_for(const std::string& host) { return *build_srv_query(host, 0x1234); }

TEST(BuildSrvQuery, WritesTheQuestionForTheHost) {
  std::string expected("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  expected += std::string(
      "\x0a_minecraft\x04_tcp\x02mc\x07"
      "Example\x03org\x00",
      32);
  expected += std::string("\x00\x21\x00\x01", 4);
  EXPECT_EQ(build_srv_query("mc.Example.org", 0x1234), expected);
}

TEST(BuildSrvQuery, RefusesEmptyAndOverlongLabels) {
  EXPECT_FALSE(build_srv_query("a..b", 1));
  EXPECT_FALSE(build_srv_query("", 1));
  EXPECT_FALSE(build_srv_query("host.", 1));
  EXPECT_FALSE(build_srv_query(std::string(64, 'a') + ".org", 1));
  EXPECT_TRUE(build_srv_query(std::string(63, 'a') + ".org", 1));
}

TEST(ReadDnsName, FollowsPointersAndLimitsSteps) {
  // "ab.c" at offset 2, then a name "x" + pointer to offset 2 at offset 8.
  std::string m = std::string("..", 2) + encode_dns_name("ab.c") + std::string("\x01x\xC0\x02", 4);
  auto plain = read_dns_name(m, 2);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->first, "ab.c");
  EXPECT_EQ(plain->second, 8u);
  auto via_pointer = read_dns_name(m, 8);
  ASSERT_TRUE(via_pointer);
  EXPECT_EQ(via_pointer->first, "x.ab.c");
  EXPECT_EQ(via_pointer->second, 12u);  // just after the first pointer

  EXPECT_FALSE(read_dns_name(std::string("\xC0\x00", 2), 0));  // points at itself
  EXPECT_FALSE(read_dns_name(std::string("\x03"
                                         "ab",
                                         3),
                             0));  // label runs past the end
  EXPECT_FALSE(read_dns_name(std::string("\x01"
                                         "a",
                                         2),
                             0));                          // no terminating zero
  EXPECT_FALSE(read_dns_name(std::string("\xC0", 1), 0));  // half a pointer

  std::string fifteen, sixteen;
  for (int k = 0; k < 15; ++k) fifteen += "a.";
  sixteen = fifteen + "a";
  fifteen.pop_back();
  EXPECT_EQ(read_dns_name(encode_dns_name(fifteen), 0)->first, fifteen);
  EXPECT_FALSE(read_dns_name(encode_dns_name(sixteen), 0));
  // Invalid UTF-8 in a label becomes U+FFFD rather than failing the name.
  EXPECT_EQ(read_dns_name(std::string("\x02\xFFz\x00", 4), 0)->first, "\xEF\xBF\xBDz");
}

TEST(ParseSrvAnswer, TakesTheFirstUsableRecord) {
  std::string q = query_for("play.example.org");
  struct Case {
    const char* what;
    std::string reply;
    std::optional<SrvTarget> want;
  } cases[] = {
      {"one record, trailing dot dropped", srv_reply(q, {{"mc.example.org.", 25570}}),
       SrvTarget{"mc.example.org", 25570}},
      {"first in message order wins over priority",
       srv_reply(q, {{"first.org", 1, 10}, {"second.org", 2, 0}}), SrvTarget{"first.org", 1}},
      {"port 0 skipped", srv_reply(q, {{"a.org", 0}, {"b.org", 7}}), SrvTarget{"b.org", 7}},
      {"root target skipped", srv_reply(q, {{"", 5}}), std::nullopt},
      {"non-SRV record skipped", srv_reply(q, {{"a.org", 5, 0, 0, 1}, {"b.org", 6}}),
       SrvTarget{"b.org", 6}},
      {"no answers", srv_reply(q, {}), std::nullopt},
      {"eleven bytes", q.substr(0, 11), std::nullopt},
      {"answer cut short", srv_reply(q, {{"a.org", 5}}).substr(0, q.size() + 12), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_srv_answer(c.reply), c.want) << c.what;
}

TEST(ParseSrvAnswer, ReadsATargetThatPointsIntoTheQuestion) {
  std::string q = query_for("example.org");
  std::string reply = srv_reply(q, {{"x", 25565}});
  // Replace the target "x" (2 bytes + zero) by "mc" + a pointer to "example.org" in the question.
  size_t target_at = reply.size() - 3;
  std::string target = std::string("\x02mc\xC0", 4) + static_cast<char>(12 + 16);
  reply = reply.substr(0, target_at) + target;
  reply[target_at - 7] = static_cast<char>(6 + target.size());  // RDLENGTH low byte
  EXPECT_EQ(parse_srv_answer(reply), (SrvTarget{"mc.example.org", 25565}));
}

}  // namespace
}  // namespace veltrin
