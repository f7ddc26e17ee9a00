#include "launch/launch_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/file_io.h"
#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::read_file;
using testing::TempDir;

// Numbered lines, `n` bytes in all.
std::string output_of(size_t n) {
  std::string out;
  for (size_t i = 0; out.size() < n; ++i) out += "line " + std::to_string(i) + "\n";
  out.resize(n);
  return out;
}

// `output` through a pipe into a log kept within `max_bytes`: what the log holds at the end.
std::string kept_log(const TempDir& t, const std::string& output, uint64_t max_bytes) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  UniqueFd in(ends[0]);
  std::thread writer([&output, out = UniqueFd(ends[1])] {
    // Pieces of odd sizes, as a game writes.
    for (size_t at = 0, piece = 1; at < output.size(); at += piece, piece = piece * 7 % 5003 + 1) {
      ASSERT_TRUE(write_all(out.get(), output.data() + at, std::min(piece, output.size() - at)));
    }
  });
  UniqueFd log(::open((t / "log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  keep_bounded_output(in.get(), log.get(), max_bytes);
  writer.join();
  return read_file(t / "log");
}

const std::string kLineStart = "\n[лаунчер: здесь пропущено ";
const std::string kLineEnd = " байт вывода игры]\n";

TEST(LaunchLog, KeepsTheStartAndTheNewestOutputWithinTheBound) {
  struct Case {
    uint64_t max_bytes;
    size_t printed;
  } cases[] = {
      {8192, 0},         {8192, 100},       {8192, 8192},         {8192, 8193}, {8192, 9000},
      {8192, 1'000'003}, {100'000, 99'999}, {100'000, 5'000'000}, {10, 5000},  // below the smallest
                                                                               // bound: 4 KiB kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_bytes) + " of " + std::to_string(c.printed));
    TempDir t;
    const std::string output = output_of(c.printed);
    const std::string log = kept_log(t, output, c.max_bytes);
    const uint64_t bound = std::max<uint64_t>(c.max_bytes, 4096);
    EXPECT_LE(log.size(), bound);
    if (output.size() <= bound) {
      EXPECT_TRUE(log == output);
      continue;
    }
    // The first half as written, the line, then the newest output to its last byte.
    const size_t line = log.find(kLineStart);
    ASSERT_EQ(line, bound / 2);
    EXPECT_TRUE(log.substr(0, line) == output.substr(0, line));
    const size_t count_end = log.find(kLineEnd, line);
    ASSERT_NE(count_end, std::string::npos);
    ASSERT_EQ(count_end - line - kLineStart.size(), 20u);  // a fixed width
    const uint64_t left_out = std::stoull(log.substr(line + kLineStart.size(), 20));
    const std::string tail = log.substr(count_end + kLineEnd.size());
    EXPECT_GE(tail.size(), (bound - line - kLineStart.size() - 20 - kLineEnd.size()) / 2);
    EXPECT_TRUE(output.size() >= tail.size() &&
                output.compare(output.size() - tail.size(), tail.size(), tail) == 0);
    EXPECT_EQ(line + left_out + tail.size(), output.size());
  }
}

TEST(LaunchLog, ALogThatCannotBeWrittenStillTakesAllTheOutput) {
  TempDir t;
  testing::write_file(t / "log", "");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd in(ends[0]);
  const std::string output = output_of(2'000'000);  // far more than a pipe holds
  std::thread writer([&output, out = UniqueFd(ends[1])] {
    EXPECT_TRUE(write_all(out.get(), output.data(), output.size()));
  });
  UniqueFd read_only(::open((t / "log").c_str(), O_RDONLY));
  keep_bounded_output(in.get(), read_only.get(), 8192);
  writer.join();  // the writer was never left blocked
  EXPECT_EQ(read_file(t / "log"), "");
}

}  // namespace
}  // namespace veltrin
