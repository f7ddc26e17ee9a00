#include "platform/disk_space.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

// What df reports as available for `path`, in bytes.
std::optional<uint64_t> df_available(const std::filesystem::path& path) {
  const std::string command = "df -B1 --output=avail '" + path.string() + "' | tail -n 1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  if (!read) return std::nullopt;
  return std::stoull(line);
}

// The figure df shows, for the folder itself and for paths below it that do not exist yet (a
// folder about to be made, a file where a folder is expected), which take their nearest parent.
TEST(DiskSpace, FreeBytesOfAPathOrItsNearestExistingParent) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  const std::optional<uint64_t> df = df_available(dir.path());
  ASSERT_TRUE(df);
  for (const std::filesystem::path& p :
       {dir.path(), dir / "not" / "yet" / "made", dir / "file" / "below"}) {
    const std::optional<uint64_t> got = free_disk_bytes(p);
    ASSERT_TRUE(got) << p;
    // Other processes write meanwhile: the same figure within 256 MiB.
    const uint64_t diff = *got > *df ? *got - *df : *df - *got;
    EXPECT_LT(diff, uint64_t{256} << 20) << p << ": " << *got << " vs df " << *df;
  }
}

}  // namespace
}  // namespace veltrin
