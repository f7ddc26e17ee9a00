// The ZIP reader over an archive a real tool wrote with ZIP64 end records: Python's zipfile
// writes them once an archive holds more than 65,535 entries (a few seconds to make, hence here).
#include <gtest/gtest.h>

#include "archive/zip_fixtures.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using namespace zip_testing;  // NOLINT(google-build-using-namespace)

TEST(ZipReaderITest, MoreThan65535EntriesUseZip64EndRecords) {
  testing::TempDir dir;
  testing::write_file(dir / "many.py",
                      "import sys, zipfile\n"
                      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                      "    for i in range(65537):\n"
                      "        z.writestr('f/%d' % i, str(i))\n");
  run(python3() + " " + (dir / "many.py").string() + " " + (dir / "many.zip").string());
  ZipReader many = open_ok(dir / "many.zip");
  ASSERT_EQ(many.entry_count(), 65537u);
  for (const size_t i : {size_t{0}, size_t{65535}, size_t{65536}}) {
    const std::optional<size_t> found = many.find("f/" + std::to_string(i));
    ASSERT_EQ(found, i);
    EXPECT_EQ(read_entry(many, i), std::to_string(i));
  }
}

}  // namespace
}  // namespace veltrin
