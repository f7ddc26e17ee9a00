#include "core/json.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(ParseJson, RefusesWhatTheReaderCannotHoldWithoutThrowing) {
  // Syntax errors and numbers beyond a double both come back as "no document".
  for (const char* text : {"{", "[1,]", "1e999", "{\"a\": -2e929}", "4444444444444444e4444444"}) {
    size_t pos = 99;
    EXPECT_FALSE(parse_json(text, &pos).has_value()) << text;
  }
  auto ok = parse_json(" {\"b\": 1, \"a\": 1.0} ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE((*ok)["b"].is_number_integer());
  EXPECT_FALSE((*ok)["a"].is_number_integer());
  EXPECT_EQ(dump_compact(*ok), "{\"a\":1.0,\"b\":1}");
}

}  // namespace
}  // namespace veltrin
