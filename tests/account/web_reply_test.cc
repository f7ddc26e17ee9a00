/*
 * Checks the helpers that judge what the site and the player send: the reader of a web reply, the
 * strict Base64 decoder and the nick and UUID rules. All are called directly, without a server, on
 * values at or just past the edge of what they accept.
 */
#include "account/web_reply.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

// A reply holding more values than the reader takes is worded as one past the byte cap.
TEST(ReadWebReply, AReplyOfTooManyValuesIsTooLarge) {
  HttpReply reply;
  reply.status = 200;
  reply.body = "{\"ok\":true,\"list\":[0";
  // The list already holds one 0, so the array alone ends up with kMaxJsonValues + 1 values and is
  // over the limit however the containers are counted.
  for (size_t i = 0; i < kMaxJsonValues; ++i) reply.body += ",0";
  reply.body += "]}";
  Result<json> read = read_web_reply(HttpResult<HttpReply>(reply), "not read");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "Ответ сайта: ответ сервера слишком большой");
}

TEST(DecodeBase64Strict, AcceptsOnlyCanonicalStandardBase64) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Each accepted byte string has a single spelling. "QQ==" and "QR==" would both give "A", as Q
  // is 010000 and R is 010001 and the last four bits go unused; only the one with zero bits there
  // is taken.
  const Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"QQ", std::nullopt},        // padding left off
      {"QQ=", std::nullopt},       // length not a multiple of four
      {"Q===", std::nullopt},      // three padding symbols
      {"QQ==QUJD", std::nullopt},  // padding inside
      {"Q=Q=", std::nullopt},
      {"QR==", std::nullopt},  // unused bits set
      {"QUJ=", std::nullopt},
      {"QU JD", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"-_-_", std::nullopt},  // URL-safe alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64_strict(c.in), c.out) << c.in;
  }
}

TEST(IsValidNick, LengthAndAlphabet) {
  for (const char* ok : {"abc", "Steve_99", "ABCDEFGHIJKLMNOP"})
    EXPECT_TRUE(is_valid_nick(ok)) << ok;
  // The last entry is four bytes but three characters. Its length is fine either way, so it must
  // fail because é is outside the Latin alphabet allowed.
  for (const char* bad : {"", "ab", "ABCDEFGHIJKLMNOPQ", "a-b", "a b", "Стив", "ab\xC3\xA9"}) {
    EXPECT_FALSE(is_valid_nick(bad)) << bad;
  }
}

TEST(IsValidUuid, ThirtyTwoHexDigitsWholeOrInTheFiveGroups) {
  for (const char* ok : {"0f3c2a9e-1b7d-4c55-9e2a-6d8b7c1f0a42", "0F3C2A9E1B7D4C559E2A6D8B7C1F0A42",
                         "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_TRUE(is_valid_uuid(ok)) << ok;
  }
  // Several entries have the right number of digits but hyphens missing or moved, so counting 32
  // digits is not enough. A leading blank is refused too: any trimming is up to the caller.
  for (const char* bad :
       {"", "--demo", "0f3c2a9e-1b7d-4c55-9e2a-6d8b7c1f0a4",
        "0f3c2a9e-1b7d-4c55-9e2a-6d8b7c1f0a42a", "0f3c2a9e1b7d-4c55-9e2a6d8b7c1f0a42",
        "0f3c2a9e-1b7d-4c55-9e2a6d8b7c1f0a42-", "0f3c2a9e-1b7d-4c55-9e2a-6d8b7c1f0a4g",
        "{0f3c2a9e-1b7d-4c55-9e2a-6d8b7c1f0a4}", " 0f3c2a9e1b7d4c559e2a6d8b7c1f0a42"}) {
    EXPECT_FALSE(is_valid_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace veltrin
