/*
 * Checks the conversion of byte counts to whole GiB, the parsing of a memory size printed as text,
 * and the order of the natives tags of each platform.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>

#include "platform/platform_values.h"

namespace veltrin {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

TEST(Memory, BytesRoundToWholeGibHalfAwayFromZero) {
  // UINT64_MAX rounds up to 2^34 GiB, so adding half a GiB before dividing would overflow 64 bits
  // and give 0.
  struct Case {
    uint64_t bytes;
    int64_t gb;
  } cases[] = {
      {16 * kGiB, 16}, {12 * kGiB + kGiB / 2, 13}, {kGiB / 2 - 1, 0}, {kGiB / 2, 1},
      {0, 0},          {UINT64_MAX, 17179869184},
  };
  for (const auto& c : cases) EXPECT_EQ(ram_gb_from_bytes(c.bytes), c.gb) << c.bytes;
}

TEST(Memory, SysctlOutputIsADecimalByteCount) {
  EXPECT_EQ(parse_memsize_output("17179869184\n"), 16 * kGiB);
  EXPECT_EQ(parse_memsize_output(" +5 "), 5u);
  EXPECT_EQ(parse_memsize_output("18446744073709551615"), UINT64_MAX);
  // The long number is UINT64_MAX plus one, which must be refused and not wrapped to 0.
  for (const char* bad : {"", "+", "-5", "12 GB", "18446744073709551616", "0x10"}) {
    EXPECT_EQ(parse_memsize_output(bad), std::nullopt) << bad;
  }
}

TEST(Memory, ThisMachineHasSomeMemory) { EXPECT_GE(detect_total_ram_gb(), 1); }

TEST(PlatformValues, NativesTagsPrecedeTheShorterTagsTheyContain) {
  for (const PlatformValues* p : {&macos_platform(), &linux_platform()}) {
    const auto& tags = p->natives_tags;
    for (size_t i = 0; i < tags.size(); ++i) {
      for (size_t j = i + 1; j < tags.size(); ++j) {
        // No tag may contain an earlier one, which also rules out duplicates.
        EXPECT_EQ(tags[j].tag.find(tags[i].tag), std::string_view::npos)
            << p->name << ": " << tags[j].tag << " would never match";
      }
    }
  }
  EXPECT_EQ(host_platform().name, "linux");
}

}  // namespace
}  // namespace veltrin
