// The heaviest RAR fixture: one member of 241,647,978 bytes whose stream switches between PPMd
// and LZSS blocks (libarchive 3.6.2 fails it near the end; unarr reads it). It is hashed as it
// streams, never written.
#include <gtest/gtest.h>

#include "archive/rar_fixture_catalogue.h"
#include "archive/rar_reader.h"
#include "support/required_fixture.h"

namespace veltrin {
namespace {

TEST(RarReaderHeavy, PpmdLzssSwitchMemberStreamsIntact) {
  const auto file = testing::rar_fixture_dir() / "rar4_ppmd_lzss_switch.rar";
  VELTRIN_REQUIRE(std::filesystem::exists(file), "the RAR fixture " << file);
  auto reader = RarReader::open(file);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ((*reader)->member_count(), 1u);
  auto header = (*reader)->header(0);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->name, "ppmd_lzss_conversion_test.txt");
  auto data = testing::stream_member(**reader);
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(data->size, 241647978u);
  EXPECT_EQ(data->sha256, "a0b8a5130c56577e61620f3f51ae29478a4c5251f1ed575cec73455fc9b485ea");
}

}  // namespace
}  // namespace veltrin
