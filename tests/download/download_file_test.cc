/*
 * Checks the arithmetic and parsing behind downloads with tables of inputs and exact results:
 * cutting a size into ranges, reading and matching Content-Range, naming part files and sizing a
 * batch. No test needs a server or a file. Rows sit on both sides of the size and job thresholds,
 * so moving a threshold means recomputing its neighbours.
 */
#include <gtest/gtest.h>

#include "download/batch.h"
#include "download/download_internal.h"

namespace veltrin {
namespace {

// A part is the total divided by the part count, rounded up, and the last part takes the rest:
// 8388609 / 6 gives 1398102, and five of those leave 1398099. One byte past 536870912 the count
// goes from 6 to 8.
TEST(PlanChunks, PartCountsAndLengthsAtTheThresholds) {
  struct Case {
    uint64_t total;
    size_t parts;
    uint64_t first_len, last_len;
  } cases[] = {
      {8388609, 6, 1398102, 1398099},
      {536870912, 6, 89478486, 89478482},
      {536870913, 8, 67108865, 67108858},
  };
  for (const auto& c : cases) {
    const auto plan = plan_chunks(c.total);
    ASSERT_EQ(plan.size(), c.parts) << c.total;
    EXPECT_EQ(plan.front().start, 0u);
    EXPECT_EQ(plan.front().end + 1, c.first_len) << c.total;
    EXPECT_EQ(plan.back().end, c.total - 1) << c.total;
    EXPECT_EQ(plan.back().end - plan.back().start + 1, c.last_len) << c.total;
    // Ends are inclusive, so each start must be the previous end plus one, with no gap or overlap.
    for (size_t i = 1; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].index, i);
      EXPECT_EQ(plan[i].start, plan[i - 1].end + 1);
    }
  }
}

TEST(ContentRangeTotal, ReadsOnlyAPlainNumberAfterTheLastSlash) {
  struct Case {
    std::string value;
    std::optional<uint64_t> total;
  } cases[] = {
      {"bytes 0-0/12345", 12345},
      {"bytes 0-0/+7", 7},
      {"bytes 0-0/18446744073709551615", UINT64_MAX},
      {"bytes 0-0/18446744073709551616", std::nullopt},
      {"bytes 0-0/*", std::nullopt},
      {"bytes 0-0/", std::nullopt},
      {"bytes 0-0/12 ", std::nullopt},
      {"bytes 0-0/-1", std::nullopt},
      {"bytes 0-0/++1", std::nullopt},
      {"a/b/40", 40},
      {"12345", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_range_total(c.value), c.total) << c.value;

  // The header is found in either letter case, and a value that is not ASCII yields no total.
  HttpReplyHead head;
  head.headers = {{"Content-Range", "bytes 0-0/\xC3\xA9"}};
  EXPECT_EQ(content_range_total(head), std::nullopt);
  head.headers = {{"content-range", "bytes 0-0/5000000"}};
  EXPECT_EQ(content_range_total(head), 5000000u);
}

TEST(ContentRangeNames, OnlyTheExactRange) {
  struct Case {
    std::string value;
    bool names;
  } cases[] = {
      {"bytes 100-199/1000", true},
      {"Bytes 100-199/1000", true},
      {"bytes 100-199/*", true},
      {"bytes 0-99/1000", false},
      {"bytes 100-198/1000", false},
      {"bytes 101-199/1000", false},
      {"bytes 100-199/1001", false},
      {"bytes 100-199", false},
      {"bytes 100-199/", false},
      {"bytes +100-199/1000", false},
      {"bytes 100 -199/1000", false},
      {"bytes  100-199/1000", false},
      {"bytes */1000", false},
      {"items 100-199/1000", false},
      {"", false},
  };
  // The range asked for is 100-199 of 1000; a reply may give the total as * but may not omit it or
  // state another.
  for (const auto& c : cases)
    EXPECT_EQ(content_range_names(c.value, 100, 199, 1000), c.names) << c.value;
}

TEST(PartPath, ReplacesOrAddsTheExtension) {
  EXPECT_EQ(part_path("/c/modpack.zip"), "/c/modpack.part");
  EXPECT_EQ(part_path("/c/modpack.zip", 5u), "/c/modpack.part5");
  EXPECT_EQ(part_path("/c/objects/ab/abcdef"), "/c/objects/ab/abcdef.part");
  EXPECT_EQ(part_path("/c/a.tar.gz"), "/c/a.tar.part");
}

// The slice is jobs / workers rounded up, and threads is jobs / slice rounded up: 150 jobs over 24
// workers make slices of 7, which 22 threads cover.
TEST(PlanBatch, WorkerCountsAndSlices) {
  struct Case {
    size_t jobs, workers, slice, threads;
  } cases[] = {
      {0, 0, 0, 0},     {1, 1, 1, 1},      {10, 10, 1, 10},    {150, 24, 7, 22},
      {151, 64, 3, 51}, {800, 64, 13, 62}, {801, 128, 7, 115}, {4000, 128, 32, 125},
  };
  for (const auto& c : cases) {
    const BatchPlan p = plan_batch(c.jobs);
    EXPECT_EQ(p.workers, c.workers) << c.jobs;
    EXPECT_EQ(p.slice, c.slice) << c.jobs;
    EXPECT_EQ(p.threads, c.threads) << c.jobs;
  }
}

}  // namespace
}  // namespace veltrin
