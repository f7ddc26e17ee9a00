/*
 * Exercises the low-level file helpers on real files, folders and pipes. `read_file_capped`
 * returns the bytes or an error with its number, while `read_json_or_empty` turns every failure
 * tried here into an empty object, so its callers can't tell a missing file from a damaged one.
 * `copy_with_mode` works on descriptors that are already open and depends on their current
 * offsets.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::TempDir;

TEST(ReadJsonOrEmpty, ReturnsAnyDocumentOrAnEmptyObject) {
  TempDir dir;
  struct Case {
    const char* content;
    json expected;
  } cases[] = {
      {"[1, 2]", json::array({1, 2})},
      {" \"x\"\n", "x"},
      {"{\"a\": 1}", {{"a", 1}}},
      {"{", json::object()},
      {"", json::object()},
      {"1 2", json::object()},
      // A "pack-meta.json" nested 20,000 deep is unreadable like any damaged file.
      {nullptr, json::object()},
      {"\xEF\xBB\xBF{\"a\": 1}", json::object()},  // a byte-order mark: not the launcher's file
  };
  // This is well-formed JSON, so its depth is what makes it unreadable. The null row in the table
  // stands for it, because the text is built at run time.
  const std::string deep =
      "{\"installed_version\":" + std::string(20'000, '[') + "1" + std::string(20'000, ']') + "}";
  for (const auto& c : cases) {
    testing::write_file(dir / "f.json", c.content ? c.content : deep);
    EXPECT_EQ(read_json_or_empty(dir / "f.json", kPackMetaFileMaxBytes), c.expected)
        << (c.content ? c.content : "deep");
  }
  EXPECT_EQ(read_json_or_empty(dir / "missing.json", 1024), json::object());
  EXPECT_EQ(read_json_or_empty(dir.path(), 1024), json::object());  // a folder

  // A file past its cap is unreadable like a damaged one, white space after the document too.
  testing::write_file(dir / "f.json", "[1, 2]  ");
  // The document takes 6 bytes and the two spaces make 8, so a cap of 8 just fits. At 7 the file
  // is refused although the document itself would fit.
  EXPECT_EQ(read_json_or_empty(dir / "f.json", 8), json::array({1, 2}));
  EXPECT_EQ(read_json_or_empty(dir / "f.json", 7), json::object());
}

TEST(ReadFileCapped, ReadsUpToTheCapAndNoFurther) {
  TempDir dir;
  testing::write_file(dir / "f", "12345");
  EXPECT_EQ(read_file_capped(dir / "f", 5).value(), "12345");
  EXPECT_EQ(read_file_capped(dir / "f", 4).error().os_code, EFBIG);
  EXPECT_EQ(read_file_capped(dir / "missing", 5).error().kind, ErrorKind::kNotFound);
  // A file that grows past the cap while it is read (a pipe has no size to look at first).
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Opening a pipe for writing blocks until a reader opens it, so the writer needs its own thread.
  // The nine bytes exceed the cap of 5, which the reader can learn only by reading.
  std::thread writer([&] {
    UniqueFd out(::open((dir / "pipe").c_str(), O_WRONLY));
    ASSERT_TRUE(write_all(out.get(), "123456789", 9));
  });
  EXPECT_EQ(read_file_capped(dir / "pipe", 5).error().os_code, EFBIG);
  // The join comes before `dir` is destroyed, because the thread still refers to it.
  writer.join();
}

TEST(PathSegments, DropsEmptySegmentsOnly) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(path_segments(""), V{});
  EXPECT_EQ(path_segments("/"), V{});
  EXPECT_EQ(path_segments("a"), V{"a"});
  EXPECT_EQ(path_segments("/a//b/"), (V{"a", "b"}));
  // Dots are kept as ordinary segments, so this split doesn't resolve "." or ".." and a caller has
  // to deal with them.
  EXPECT_EQ(path_segments("./../c"), (V{".", "..", "c"}));
}

TEST(ReadFileCapped, AnswersTheBytesOrTheFailureWithItsKind) {
  TempDir dir;
  // The explicit length keeps the zero byte; a plain literal would end at "a". The read has to be
  // just as indifferent to it.
  testing::write_file(dir / "f", std::string("a\0b", 3));
  EXPECT_EQ(read_file_capped(dir / "f", 3).value(), std::string("a\0b", 3));
  EXPECT_EQ(read_file_capped(dir.path(), 3).error().os_code, EISDIR);
}

TEST(CopyWithMode, CopiesTheRestAndThePermissionBitsWithinTheMask) {
  TempDir dir;
  testing::write_file(dir / "src", "head+body");
  // The mode is 0755 plus the set-user-ID and set-group-ID bits. The mask 0777 passed below
  // removes those two, and the target, created as 0600, ends up as 0755.
  ASSERT_EQ(::chmod((dir / "src").c_str(), 06755), 0);
  Result<UniqueFd> in = open_fd(dir / "src", O_RDONLY);
  Result<UniqueFd> out = open_fd(dir / "dst", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(in && out);
  // Skipping "head+" leaves the offset at 5, so only "body" is copied.
  ASSERT_EQ(::lseek(in->get(), 5, SEEK_SET), 5);  // from where the reader stands
  ASSERT_TRUE(copy_with_mode(in->get(), out->get(), 0777).ok());
  struct stat st {};
  ASSERT_EQ(::fstat(out->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testing::read_file(dir / "dst"), "body");

  Result<UniqueFd> read_only = open_fd(dir / "src", O_RDONLY);
  // The first copy left this descriptor at the end of the file. Without the rewind there would be
  // nothing to write, and the write to the read-only target that should give EBADF might not
  // happen.
  ASSERT_EQ(::lseek(in->get(), 0, SEEK_SET), 0);
  const Status refused = copy_with_mode(in->get(), read_only->get(), 0777);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code, EBADF);
}

}  // namespace
}  // namespace veltrin
