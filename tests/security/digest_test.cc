#include "security/digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

TEST(FileDigests, KnownValuesAndFailures) {
  testing::TempDir dir;
  testing::write_file(dir / "empty", "");
  testing::write_file(dir / "abc", "abc");
  EXPECT_EQ(sha256_file_hex(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha1_file_hex(dir / "empty"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha256_file_hex(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_file_hex(dir / "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");

  EXPECT_FALSE(sha256_file_hex(dir / "missing"));
  EXPECT_FALSE(sha1_file_hex(dir.path()));  // a folder opens but cannot be read
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_FALSE(sha256_file_hex(dir / "dangling"));
}

// Several 1 MiB blocks and a partial last one must give the digest of the whole content.
TEST(FileDigests, LargeFileSpanningBlocks) {
  testing::TempDir dir;
  std::string content((3u << 20) + 12345, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  testing::write_file(dir / "big", content);
  // Reference digests from the system tools.
  auto tool = [&](const char* cmd) {
    std::string line = std::string(cmd) + " " + (dir / "big").string();
    FILE* p = popen(line.c_str(), "r");
    char buf[128] = {};
    size_t got = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string out(buf, got);
    return out.substr(0, out.find(' '));
  };
  EXPECT_EQ(sha256_file_hex(dir / "big"), tool("sha256sum"));
  EXPECT_EQ(sha1_file_hex(dir / "big"), tool("sha1sum"));

  // The same bytes fed in uneven pieces give the same digest; the stream ends with its digest.
  Sha1Stream stream;
  for (size_t at = 0; at < content.size(); at += 700001)
    stream.update(std::string_view(content).substr(at, 700001));
  EXPECT_EQ(stream.final_hex(), tool("sha1sum"));
  EXPECT_FALSE(stream.final_hex());
}

// Far more threads than read blocks: every caller waits for a block and gets the right digest.
TEST(FileDigests, ManyThreadsShareTheBlocks) {
  testing::TempDir dir;
  testing::write_file(dir / "abc", "abc");
  std::string big(1u << 21, 'x');
  testing::write_file(dir / "big", big);
  Sha1Stream expected_big;
  expected_big.update(big);
  const std::optional<std::string> big_hex = expected_big.final_hex();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 96; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2 == 0 ? sha1_file_hex(dir / "abc") != "a9993e364706816aba3e25717850c26c9cd0d89d"
                       : sha1_file_hex(dir / "big") != big_hex)
          ++wrong;
        if (sha1_file_hex(dir / "missing")) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST(HexEncode, LowerCaseHighNibbleFirst) {
  EXPECT_EQ(hex_encode(std::string("\x00\xAB\xFF", 3)), "00abff");
  EXPECT_EQ(hex_encode(""), "");
}

TEST(NormalizeHexDigest, AcceptsOnlyExactHexOfTheLength) {
  const std::string hex64(64, 'A');
  EXPECT_EQ(normalize_hex_digest("  " + hex64 + "\t", 64), std::string(64, 'a'));
  EXPECT_EQ(normalize_hex_digest("0123456789ABCDEFabcdef0123456789abcdef01", 40),
            "0123456789abcdefabcdef0123456789abcdef01");
  // Built with append: GCC 12 at -O2 misreads operator+ on these (-Warray-bounds).
  const std::string refused[] = {
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string("0x").append(62, 'a'),
      std::string(32, 'a').append(" ").append(31, 'a'),
      std::string(63, 'a').append("g"),
      "",
  };
  for (const auto& t : refused) EXPECT_FALSE(normalize_hex_digest(t, 64)) << t;
  EXPECT_FALSE(normalize_hex_digest(hex64, 40));
}

}  // namespace
}  // namespace veltrin
