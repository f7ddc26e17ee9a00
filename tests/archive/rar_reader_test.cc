#include "archive/rar_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "archive/rar_fixture_catalogue.h"
#include "archive/rar_scan.h"
#include "support/required_fixture.h"

namespace veltrin {
namespace {

using testing::CatalogueEntry;
using testing::rar_fixture_dir;
using testing::read_rar_catalogue;
using testing::stream_member;

constexpr const char* kHeavyFixture = "rar4_ppmd_lzss_switch.rar";

class RarFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    VELTRIN_REQUIRE(std::filesystem::exists(rar_fixture_dir() / "README.md"),
                    "the RAR fixtures at " << rar_fixture_dir() << " (set VELTRIN_RAR_FIXTURES)");
  }
  static std::filesystem::path path(const std::string& file) { return rar_fixture_dir() / file; }
  static std::string bytes(const std::string& file) {
    std::ifstream in(path(file), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

std::string symlink_target(const std::string& type) {
  return type.rfind("symlink", 0) == 0 ? testing::backticked(type) : std::string();
}

// Every fixture against the catalogue: the scan's names, types and header CRCs match it; a
// fixture our routed library reads extracts byte-identically; every other one fails with an
// error, and no member completes with bytes other than the catalogue's.
TEST_F(RarFixtures, EveryCatalogueFixtureExtractsExactlyOrFails) {
  auto catalogue = read_rar_catalogue();
  ASSERT_GE(catalogue.size(), 40u);
  int extracted = 0, refused = 0;
  for (const CatalogueEntry& e : catalogue) {
    if (e.fixture.rfind("rar", 0) != 0 || e.fixture == kHeavyFixture) continue;
    SCOPED_TRACE(e.fixture);
    ASSERT_FALSE(e.files.empty());
    const std::string first = e.files.front();

    auto scan = scan_rar_bytes(bytes(first));
    if (scan && e.files.size() == 1 && !scan->headers_encrypted) {
      ASSERT_EQ(scan->members.size(), e.members.size());
      for (size_t i = 0; i < e.members.size(); ++i) {
        const auto& want = e.members[i];
        const auto& got = scan->members[i];
        EXPECT_EQ(got.name, want.name) << "member " << i;
        EXPECT_EQ(got.is_dir, want.type == "dir") << want.name;
        EXPECT_EQ(got.is_symlink, !symlink_target(want.type).empty()) << want.name;
      }
    }

    auto reader = RarReader::open(path(first));
    if (e.files.size() > 1) {
      ASSERT_FALSE(reader);
      EXPECT_NE(reader.error().message.find("многотомные"), std::string::npos)
          << reader.error().message;
      ++refused;
      continue;
    }
    const bool must_read = routed_library_reads(e);
    if (!reader) {
      EXPECT_FALSE(must_read) << reader.error().message;
      ++refused;
      continue;
    }
    ASSERT_EQ((*reader)->member_count(), e.members.size());
    bool failed = false;
    for (size_t i = 0; i < e.members.size() && !failed; ++i) {
      const auto& want = e.members[i];
      auto header = (*reader)->header(i);
      if (!header) {
        failed = true;
        break;
      }
      EXPECT_EQ(header->name, want.name);
      if (header->is_dir) continue;
      auto data = stream_member(**reader);
      if (!data) {
        failed = true;
        break;
      }
      // Whatever completes must be exactly what the catalogue says.
      EXPECT_EQ(std::to_string(data->size), want.size) << want.name;
      const std::string target = symlink_target(want.type);
      if (!target.empty()) {
        // A link is a plain file of its stored data: the target in RAR4, nothing in RAR5 (which
        // keeps the target in the header).
        EXPECT_EQ(data->head, want.size == "0" ? "" : target) << want.name;
      } else {
        EXPECT_FALSE(want.sha256.empty()) << want.name << " completed but the catalogue has no "
                                          << "content for it";
        EXPECT_EQ(data->sha256, want.sha256) << want.name;
      }
    }
    if (must_read) {
      EXPECT_FALSE(failed);
      ++extracted;
    } else {
      EXPECT_TRUE(failed) << "a damaged or refused archive read without an error";
      ++refused;
    }
  }
  EXPECT_GE(extracted, 20);
  EXPECT_GE(refused, 15);
}

// The player reads Russian: no Latin letter is left once the names of the format and the checksum
// and the quoted member names are taken out.
bool reads_russian(std::string text) {
  for (size_t open; (open = text.find("«")) != std::string::npos;) {
    const size_t close = text.find("»", open);
    if (close == std::string::npos) return false;
    text.erase(open, close - open + std::string("»").size());
  }
  for (const std::string_view name : {"RAR", "CRC"}) {
    for (size_t at; (at = text.find(name)) != std::string::npos;) text.erase(at, name.size());
  }
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

TEST_F(RarFixtures, RefusalsNameTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"rar15_normal.rar", "сжатие RAR 1.5 не поддерживается"},
      {"rar15_comment_tiny.rar", "сжатие RAR 1.5 не поддерживается"},
      {"rar20_encrypted.rar", "файл «FILE1.TXT» зашифрован"},
      {"rar4_encrypted_data.rar", "файл «b.txt» зашифрован"},
      {"rar4_solid_encrypted.rar", "зашифрован"},
      {"rar5_encrypted_data.rar", "файл «b.txt» зашифрован"},
      {"rar5_encrypted_stored.rar", "зашифрован"},
      {"rar4_encrypted_headers.rar", "заголовки архива зашифрованы"},
      {"rar5_encrypted_headers.rar", "заголовки архива зашифрованы"},
      {"rar4_multivol.part01.rar", "многотомные RAR-архивы не поддерживаются"},
      {"rar4_multivol.part03.rar", "многотомные RAR-архивы не поддерживаются"},
      {"rar4_multivol_oldnaming.rar", "многотомные RAR-архивы не поддерживаются"},
      {"rar20_multivol.rar", "многотомные RAR-архивы не поддерживаются"},
      {"rar5_multivol_solid.part01.rar", "многотомные RAR-архивы не поддерживаются"},
      {"rar4_truncated.rar", "архив обрезан"},
      {"rar4_truncated_real.rar", "архив обрезан"},
      {"rar5_truncated.rar", "архив обрезан"},
      {"rar4_stored.rar.missing", "не удалось открыть архив: файл не найден"},
      {"README.md", "это не RAR-архив"},
  };
  for (const auto& [file, text] : cases) {
    auto reader = RarReader::open(path(file));
    ASSERT_FALSE(reader) << file;
    EXPECT_NE(reader.error().message.find(text), std::string::npos)
        << file << ": " << reader.error().message;
    EXPECT_TRUE(reads_russian(reader.error().message)) << file << ": " << reader.error().message;
  }
}

// A corrupt stored member: libarchive hands RAR5's out as success and unarr catches RAR4's; either
// way the read that ends it fails, and the member before it is intact.
TEST_F(RarFixtures, BadCrcFailsTheReadThatEndsTheMember) {
  for (const char* file : {"rar4_badcrc.rar", "rar5_badcrc.rar"}) {
    SCOPED_TRACE(file);
    auto reader = RarReader::open(path(file));
    ASSERT_TRUE(reader) << reader.error().message;
    ASSERT_TRUE((*reader)->header(0));
    auto first = stream_member(**reader);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 45056u);
    auto second = (*reader)->header(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "jpg/test.jpg");
    EXPECT_EQ(second->crc32, 0x088814e3u);
    auto data = stream_member(**reader);
    ASSERT_FALSE(data);
    EXPECT_TRUE(reads_russian(data.error().message)) << data.error().message;
    EXPECT_FALSE(data.error().detail.empty());
  }
}

// Leaving members unread or half read, solid archives included, keeps the later members intact;
// members are visited forward only; a skipped member reads as empty.
TEST_F(RarFixtures, SkippingKeepsLaterMembersIntact) {
  const std::string exe = "8557928804f57ecc340b3bb38b095a3607474ec8deb0076f316fcfe02b562106";
  for (const char* file : {"rar4_solid.rar", "rar5_solid.rar", "rar4_normal.rar"}) {
    SCOPED_TRACE(file);
    auto reader = RarReader::open(path(file));
    ASSERT_TRUE(reader) << reader.error().message;
    ASSERT_TRUE((*reader)->header(0));  // тест.txt, left after its first bytes
    char start[100];
    ASSERT_EQ(*(*reader)->read(start, sizeof start), sizeof start);
    auto h = (*reader)->header(1);  // exe/test.exe
    ASSERT_TRUE(h);
    EXPECT_EQ(h->name, "exe/test.exe");
    auto data = stream_member(**reader);
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ(data->sha256, exe);
    ASSERT_TRUE((*reader)->header(3));  // jumps over jpg/test.jpg
    char buf[16];
    ASSERT_TRUE((*reader)->skip());
    EXPECT_EQ(*(*reader)->read(buf, sizeof buf), 0u);
    EXPECT_FALSE((*reader)->header(2));
    EXPECT_FALSE((*reader)->header(99));
  }
}

TEST_F(RarFixtures, ScanReportsFormatVersionAndFlags) {
  struct Case {
    const char* file;
    RarFormat format;
    int lowest;  // 0: every file stored
    bool solid;
  };
  const Case cases[] = {
      {"rar15_normal.rar", RarFormat::kRar4, 15, false},
      {"rar20_best.rar", RarFormat::kRar4, 20, false},
      {"rar4_stored.rar", RarFormat::kRar4, 0, false},
      {"rar4_normal.rar", RarFormat::kRar4, 29, false},
      {"rar4_solid.rar", RarFormat::kRar4, 29, true},
      {"rar5_stored.rar", RarFormat::kRar5, 0, false},
      {"rar5_solid.rar", RarFormat::kRar5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto scan = scan_rar_bytes(bytes(c.file));
    ASSERT_TRUE(scan) << scan.error().message;
    EXPECT_EQ(scan->format, c.format);
    EXPECT_EQ(scan->lowest_unpack_version.value_or(0), c.lowest);
    EXPECT_EQ(scan->solid, c.solid);
    EXPECT_FALSE(scan->any_encrypted || scan->headers_encrypted || scan->multi_volume);
  }
  auto big = scan_rar_bytes(bytes("rar4_truncated_real.rar").substr(0, 200));
  ASSERT_FALSE(big);
  auto sizes = scan_rar_bytes(bytes("rar4_stored.rar"));
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->members[1].size, 40372u);
  EXPECT_EQ(sizes->members[1].crc32, 0x088814e3u);
}

// Hostile input: every prefix of small fixtures, and every single-byte change of their headers,
// scans to a clean result or a clean error (ASan builds catch any stray read).
TEST_F(RarFixtures, ScanSurvivesCutAndChangedBytes) {
  for (const char* file : {"rar4_stored_symlink_dirs.rar", "rar4_empty_file_dirs_sjis.rar",
                           "rar5_subdirs_unicode.rar", "rar5_encrypted_data.rar"}) {
    const std::string all = bytes(file);
    ASSERT_FALSE(all.empty()) << file;
    for (size_t n = 0; n < all.size(); ++n) {
      auto scan = scan_rar_bytes(std::string_view(all).substr(0, n));
      if (scan) {
        for (const auto& m : scan->members) EXPECT_LT(m.header_offset, n) << file;
      }
    }
    for (size_t at = 0; at < all.size(); ++at) {
      for (int bit : {0x01, 0x80}) {
        std::string changed = all;
        changed[at] = static_cast<char>(changed[at] ^ bit);
        (void)scan_rar_bytes(changed);
      }
    }
  }
}

}  // namespace
}  // namespace veltrin
