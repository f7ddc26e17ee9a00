// The pack extraction stage over real archives: every ZIP method and RAR fixture, the entry-name
// rules, the refusals with their texts, the stamp, the root choice, the parallel writer's order
// of errors, and archives that declare more than the disk holds.
#include "archive/extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "archive/rar_fixture_catalogue.h"
#include "archive/zip_fixtures.h"
#include "play/progress_stages.h"
#include "security/digest.h"
#include "support/fake_clock.h"
#include "support/fake_disk.h"
#include "support/recording_app.h"
#include "support/required_fixture.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace zip_testing;  // NOLINT(google-build-using-namespace)

constexpr std::string_view kStamp = "https://example.invalid/p.zip|1.0|3|5";

class ExtractTest : public ::testing::Test {
 protected:
  fs::path archive() const { return dir_ / "modpack.zip"; }
  fs::path out() const { return dir_ / "pack_extract"; }
  fs::path stamp() const { return dir_ / "pack-stamp.txt"; }

  Result<fs::path> extract(const fs::path& from) {
    StageProgress progress(app_, stages::kPackExtract);
    return extract_pack_archive(from, out(), stamp(), kStamp, progress);
  }
  Result<fs::path> extract_bytes(const std::string& bytes) {
    write_file(archive(), bytes);
    return extract(archive());
  }
  std::string failure(const Result<fs::path>& r) {
    return r.ok() ? "succeeded: " + r->string() : r.error().message;
  }

  // Every path below the extraction folder, folders with a trailing "/".
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    if (!fs::exists(this->out())) return out;
    for (auto it = fs::recursive_directory_iterator(this->out());
         it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), this->out()).string();
      if (it->is_directory()) rel += "/";
      out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::FakeClock clock_{std::chrono::milliseconds(250)};  // no progress event throttled
  TempDir dir_;
  testing::RecordingApp app_;
};

TEST(SanitizeArchivePathTest, Names) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"/abs/file.txt", "abs/file.txt"},
      {"./a//b.txt", "a/b.txt"},
      {"dir/", "dir"},
      {"../evil.txt", std::nullopt},
      {"a/../b.txt", std::nullopt},
      {"C:/x.txt", std::nullopt},
      {"a/b:c", std::nullopt},
      {std::string("nul\0name", 8), std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"..a/b..", "..a/b.."},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(sanitize_archive_path(name), want) << name;
}

TEST_F(ExtractTest, EntryNamesLandInsideTheFolderOrAreSkipped) {
  std::vector<RawEntry> entries;
  for (const char* name : {"../evil.txt", "a/../b.txt", "C:/x.txt", "/abs/file.txt", "./a//b.txt",
                           "a\\b\\c.txt", "/", "."})
    entries.push_back(stored(name, name));
  entries.push_back(stored(std::string("nul\0name", 8), "x"));
  entries.push_back(stored("slash/", ""));
  entries.push_back(stored("back\\", ""));
  ASSERT_TRUE(extract_bytes(build_zip(entries)).ok());
  EXPECT_EQ(tree(), (std::vector<std::string>{"a/", "a/b.txt", "a/b/", "a/b/c.txt", "abs/",
                                              "abs/file.txt", "back/", "slash/"}));
  EXPECT_EQ(read_file(out() / "a/b/c.txt"), "a\\b\\c.txt");
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
}

TEST_F(ExtractTest, NotAnArchiveShowsItsFirstBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"P", "[50]"},
      {"", "[]"},
      {"<!DOCTYPE html><html>", "[3c, 21, 44, 4f, 43, 54, 59, 50]"},
      {"Rar", "[52, 61, 72]"},
  };
  for (const auto& [bytes, shown] : cases) {
    EXPECT_EQ(failure(extract_bytes(bytes)), "Скачался не архив. Первые байты: " + shown);
    EXPECT_FALSE(fs::exists(stamp()));
  }
  // The stage starts before the archive is judged.
  EXPECT_EQ(app_.payloads("launcher-progress").at(0),
            (json{{"text", "Распаковка сборки · 0%"}, {"value", 33}, {"max", 100}}));

  fs::remove(archive());
  Result<fs::path> gone = extract(archive());
  EXPECT_EQ(failure(gone), "Не удалось прочитать скачанный архив сборки: файл не найден");
  EXPECT_EQ(gone.error().detail, archive().string() + ": No such file or directory (os error 2)");
}

// Every method the reader knows, written by the tools that make them, comes out byte for byte;
// the stamp is written and the progress stays inside the stage, ending at its 100 %.
TEST_F(ExtractTest, EveryZipMethodExtractsByteIdentical) {
  const std::string data = payload(150000, 60000);
  write_file(dir_ / "payload.bin", data);
  write_file(dir_ / "py.py",
             "import sys, zipfile\n"
             "data = open(sys.argv[2], 'rb').read()\n"
             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
             "    z.writestr('pack/mmc-pack.json', '{}')\n"
             "    for n, m in [('stored', 0), ('deflate', 8), ('bzip2', 12), ('lzma', 14)]:\n"
             "        z.writestr('pack/' + n + '.bin', data, compress_type=m)\n"
             "    z.writestr('pack/empty/', b'')\n");
  run(python3() + " " + (dir_ / "py.py").string() + " " + (dir_ / "py.zip").string() + " " +
      (dir_ / "payload.bin").string());
  Result<fs::path> root = extract(dir_ / "py.zip");
  ASSERT_TRUE(root.ok()) << failure(root);
  EXPECT_EQ(*root, out() / "pack");
  for (const char* n : {"stored", "deflate", "bzip2", "lzma"})
    EXPECT_TRUE(read_file(out() / "pack" / (std::string(n) + ".bin")) == data) << n;
  EXPECT_TRUE(fs::is_directory(out() / "pack/empty"));
  EXPECT_EQ(read_file(stamp()), kStamp);
  const auto events = app_.payloads("launcher-progress");
  ASSERT_GE(events.size(), 2u);
  for (const json& e : events) {
    EXPECT_GE(e["value"].get<uint64_t>(), 33u) << e;
    EXPECT_LE(e["value"].get<uint64_t>(), 45u) << e;
    EXPECT_EQ(e["text"].get<std::string>().rfind("Распаковка сборки · ", 0), 0u) << e;
  }
  // The line ends on the finished stage, not on the last figure that got through the throttle.
  EXPECT_EQ(events.back(),
            (json{{"text", "Распаковка сборки · 100%"}, {"value", 45}, {"max", 100}}));

  fs::remove_all(out());
  ASSERT_TRUE(extract_bytes(build_zip({zstd_entry("z/a.bin", data), zstd_entry("z/b.bin", "b")})));
  EXPECT_TRUE(read_file(out() / "z/a.bin") == data);

  VELTRIN_REQUIRE(have_tool("7zz"), "7zz (Debian package 7zip)");
  for (const char* m : {"Deflate64", "BZip2", "LZMA", "XZ"}) {
    SCOPED_TRACE(m);
    const std::string zip = (dir_ / (std::string(m) + ".zip")).string();
    run("cd " + dir_.path().string() + " && 7zz a -bd -bso0 -tzip -mm=" + m + " " + zip +
        " payload.bin py.py");
    fs::remove_all(out());
    ASSERT_TRUE(extract(zip).ok());
    EXPECT_TRUE(read_file(out() / "payload.bin") == data);
    EXPECT_EQ(read_file(out() / "py.py"), read_file(dir_ / "py.py"));
  }
}

TEST_F(ExtractTest, ZipRefusalsAndTheStamp) {
  // A stamp from an earlier extraction goes before anything is written and comes back only
  // after a complete one.
  write_file(stamp(), "old");
  RawEntry bad = deflated("b.txt", payload(5000, 0));
  bad.crc ^= 1;
  EXPECT_EQ(failure(extract_bytes(build_zip({stored("a.txt", "a"), bad}))),
            "запись 'b.txt': не совпадает CRC-32");
  EXPECT_FALSE(fs::exists(stamp()));

  RawEntry unknown = stored("../odd.bin", "x");
  unknown.method = 99;  // opened before its name is judged, so even a skipped name fails
  EXPECT_NE(failure(extract_bytes(build_zip({unknown}))).find("99"), std::string::npos);

  EXPECT_EQ(failure(extract_bytes("PK\3\4 not really")).rfind("Архив: ", 0), 0u);

  // A file where a folder is needed: what could not be done and why (the system's text is the
  // detail).
  fs::remove_all(out());
  fs::create_directories(out());
  write_file(out() / "a", "file");
  EXPECT_EQ(failure(extract_bytes(build_zip({stored("a/b.txt", "b"), stored("c.txt", "c")}))),
            "Не удалось распаковать сборку: на месте папки стоит файл");
  EXPECT_FALSE(fs::exists(stamp()));
}

TEST_F(ExtractTest, EmptyZipSucceedsWithAnEmptyFolder) {
  Result<fs::path> root = extract_bytes(build_zip({}));
  ASSERT_TRUE(root.ok()) << failure(root);
  EXPECT_EQ(*root, out());
  EXPECT_TRUE(tree().empty());
  EXPECT_EQ(read_file(stamp()), kStamp);
}

// Colliding targets are written in archive order: the later copy of a name wins, and a file that
// blocks a later entry's folder fails at that entry.
TEST_F(ExtractTest, CollidingNamesFollowArchiveOrder) {
  ASSERT_TRUE(extract_bytes(build_zip(
      {stored("same.txt", "first"), stored("x/y.txt", "y"), stored("same.txt", "second")})));
  EXPECT_EQ(read_file(out() / "same.txt"), "second");

  fs::remove_all(out());
  EXPECT_EQ(failure(extract_bytes(build_zip({stored("a", "file"), stored("a/b.txt", "b")}))),
            "Не удалось распаковать сборку: на месте папки стоит файл");
}

// Many entries on several threads: everything lands, and of several broken entries the one
// earliest in the archive is reported, every time.
TEST_F(ExtractTest, ParallelWriterReportsTheEarliestFailure) {
  std::vector<RawEntry> entries;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "mods/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".jar";
    const std::string data = payload(size_t(i) * 97 % 20000, size_t(i) * 31 % 9000);
    entries.push_back(i % 2 ? deflated(name, data) : stored(name, data));
    want[name] = data;
  }
  ASSERT_TRUE(extract_bytes(build_zip(entries)).ok());
  for (const auto& [name, data] : want) ASSERT_TRUE(read_file(out() / name) == data) << name;

  entries[120].crc ^= 1;
  entries[250].crc ^= 1;
  entries[251].method = 77;
  write_file(archive(), build_zip(entries));
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(out());
    EXPECT_EQ(failure(extract(archive())),
              "запись '" + entries[120].name + "': не совпадает CRC-32");
  }
}

TEST_F(ExtractTest, RootIsTheFolderHoldingMmcPack) {
  ASSERT_EQ(
      *extract_bytes(build_zip({stored("mmc-pack.json", "{}"), stored("p/mmc-pack.json", "")})),
      out());
  fs::remove_all(out());
  ASSERT_EQ(*extract_bytes(build_zip({stored("x/readme", ""), stored("p/mmc-pack.json", "{}")})),
            out() / "p");
  fs::remove_all(out());
  ASSERT_EQ(*extract_bytes(build_zip({stored("p/q/mmc-pack.json", "{}")})), out());
  // A folder named like the file does not count.
  fs::remove_all(out());
  ASSERT_EQ(*extract_bytes(build_zip({stored("p/mmc-pack.json/", "")})), out());
}

// ---- RAR

// Every fixture through the stage: those our routed library reads come out byte for byte (unsafe
// names passed over), the others fail with the stage's RAR texts and leave no stamp.
TEST_F(ExtractTest, EveryRarFixtureThroughTheStage) {
  VELTRIN_REQUIRE(fs::exists(testing::rar_fixture_dir() / "README.md"),
                  "the RAR fixtures at " << testing::rar_fixture_dir());
  int extracted = 0, refused = 0;
  for (const testing::CatalogueEntry& e : testing::read_rar_catalogue()) {
    if (e.fixture.rfind("rar", 0) != 0 || e.fixture == "rar4_ppmd_lzss_switch.rar") continue;
    SCOPED_TRACE(e.fixture);
    fs::remove_all(out());
    fs::remove(stamp());
    Result<fs::path> r = extract(testing::rar_fixture_dir() / e.files.front());
    if (e.fixture == "rar5_symlink_traversal.rar") {
      // The link "up -> .." is a plain file here, so "up/pwned.txt" finds no folder to go in.
      EXPECT_EQ(failure(r), "Не удалось распаковать сборку: на месте папки стоит файл");
      EXPECT_FALSE(fs::exists(fs::symlink_status(out())));  // the failed tree went whole
      EXPECT_FALSE(fs::exists(dir_ / "pwned.txt"));
      ++refused;
      continue;
    }
    if (e.files.size() == 1 && routed_library_reads(e)) {
      ASSERT_TRUE(r.ok()) << failure(r);
      ++extracted;
      EXPECT_EQ(read_file(stamp()), kStamp);
      for (const testing::CatalogueMember& m : e.members) {
        const std::optional<std::string> rel = sanitize_archive_path(m.name);
        if (!rel) continue;
        const fs::path p = out() / *rel;
        if (m.type == "dir") {
          EXPECT_TRUE(fs::is_directory(p)) << m.name;
        } else {
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << m.name;
          EXPECT_EQ(std::to_string(fs::file_size(p)), m.size) << m.name;
          if (!m.sha256.empty() && m.type == "file") {
            EXPECT_EQ(sha256_file_hex(p).value_or(""), m.sha256) << m.name;
          }
        }
      }
    } else {
      ASSERT_FALSE(r.ok());
      ++refused;
      const std::string& text = r.error().message;
      EXPECT_TRUE(text.rfind("RAR: ", 0) == 0 ||
                  (text.rfind("RAR ", 0) == 0 && std::isdigit(text[4])))
          << text;
      EXPECT_FALSE(fs::exists(stamp()));
    }
  }
  EXPECT_GE(extracted, 20);
  EXPECT_GE(refused, 15);
}

TEST_F(ExtractTest, RarTexts) {
  VELTRIN_REQUIRE(fs::exists(testing::rar_fixture_dir() / "README.md"),
                  "the RAR fixtures at " << testing::rar_fixture_dir());
  const std::pair<const char*, const char*> cases[] = {
      {"rar15_normal.rar", "RAR: "},
      {"rar4_multivol.part01.rar", "RAR: "},
      {"rar4_badcrc.rar", "RAR 1: "},
      {"rar5_badcrc.rar", "RAR 1: "},
  };
  for (const auto& [file, prefix] : cases) {
    fs::remove_all(out());
    const std::string text = failure(extract(testing::rar_fixture_dir() / file));
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << file << ": " << text;
  }
  // Members written before the broken one went with the folder.
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_EQ(rar_error(make_error("x")), "RAR: x");
  EXPECT_EQ(rar_entry_error(7, make_error("y")), "RAR 7: y");
}

// A RAR 4 archive of its marker, main header and end block only.
std::string empty_rar4() {
  std::string s("Rar!\x1a\x07\x00", 7);
  const auto block = [&](uint8_t type, uint16_t flags, std::string body) {
    std::string h;
    h.push_back(char(type));
    put16(h, flags);
    put16(h, 7 + body.size());
    h += body;
    const uint32_t crc = crc_of(h);
    put16(s, crc & 0xFFFF);
    s += h;
  };
  block(0x73, 0, std::string(6, '\0'));
  block(0x7b, 0x4000, "");
  return s;
}

TEST_F(ExtractTest, EmptyRarIsRefused) {
  EXPECT_EQ(failure(extract_bytes(empty_rar4())), "RAR пустой");
  EXPECT_FALSE(fs::exists(stamp()));
}

// `entries` names that all point at one local header whose Deflate stream gives `each` zero
// bytes: an archive of a few KiB that declares entries x each bytes.
std::string shared_stream_bomb(size_t entries, size_t each) {
  const RawEntry one = deflated("0.bin", std::string(each, '\0'));
  std::string file, cd;
  put32(file, 0x04034b50);
  put16(file, 20);
  put16(file, 0);
  put16(file, 8);
  put32(file, 0);
  put32(file, one.crc);
  put32(file, one.data.size());
  put32(file, each);
  put16(file, one.name.size());
  put16(file, 0);
  file += one.name + one.data;
  for (size_t i = 0; i < entries; ++i) {
    const std::string name = std::to_string(i) + ".bin";
    put32(cd, 0x02014b50);
    put16(cd, 20);
    put16(cd, 20);
    put16(cd, 0);
    put16(cd, 8);
    put32(cd, 0);
    put32(cd, one.crc);
    put32(cd, one.data.size());
    put32(cd, each);
    put16(cd, name.size());
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, 0);
    put32(cd, 0);  // every entry's data is the one stream at offset 0
    cd += name;
  }
  const size_t cd_offset = file.size();
  file += cd;
  put32(file, 0x06054b50);
  put16(file, 0);
  put16(file, 0);
  put16(file, entries);
  put16(file, entries);
  put32(file, cd.size());
  put32(file, cd_offset);
  put16(file, 0);
  return file;
}

TEST_F(ExtractTest, ArchivesDeclaringMoreThanTheFreeSpaceAreRefusedBeforeWriting) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  testing::FakeDisk disk;
  disk.set_free(100 * kMiB);

  // 64 entries of 16 MiB sharing one stream: a 1 GiB claim in a few KiB.
  const std::string bomb = shared_stream_bomb(64, 16 * kMiB);
  ASSERT_LT(bomb.size(), 64u * 1024);
  write_file(stamp(), "old");
  EXPECT_EQ(failure(extract_bytes(bomb)),
            "Не хватает места на диске: распакованная сборка займёт 1.0 ГБ, вместе с запасом "
            "нужно 1.1 ГБ, а свободно 100 МБ. Освободи место и попробуй ещё раз.");
  EXPECT_EQ(disk.asked(), std::vector<fs::path>{out()});
  EXPECT_TRUE(tree().empty());
  EXPECT_FALSE(fs::exists(stamp()));

  // Each file counts in whole 4 KiB blocks beside the 64 MiB margin, and each folder a block: 1,
  // 4096 and 5000 bytes take 16 KiB, the folders "a" and "skipped" 8 KiB. Exactly that much free
  // extracts; one byte less does not.
  const std::string small =
      build_zip({stored("a/one.bin", "1"), stored("a/block.bin", std::string(4096, 'b')),
                 deflated("c.bin", payload(5000, 0)), stored("skipped/", ""),
                 stored("../outside.bin", std::string(9000, 'x'))});
  disk.set_free(64 * kMiB + 24576 - 1);
  fs::remove_all(out());
  EXPECT_EQ(failure(extract_bytes(small))
                .rfind("Не хватает места на диске: распакованная "
                       "сборка займёт 8.9 КБ, вместе с запасом нужно 64 МБ",
                       0),
            0u);
  EXPECT_TRUE(tree().empty());
  disk.set_free(64 * kMiB + 24576);
  fs::remove_all(out());
  ASSERT_TRUE(extract_bytes(small).ok());
  EXPECT_EQ(read_file(out() / "c.bin"), payload(5000, 0));

  // A RAR whose one member of 176 KB unpacks to 230 MiB.
  const fs::path heavy = testing::rar_fixture_dir() / "rar4_ppmd_lzss_switch.rar";
  if (!fs::exists(heavy))
    GTEST_SKIP() << "RAR fixtures not found at " << testing::rar_fixture_dir();
  disk.set_free(100 * kMiB);
  fs::remove_all(out());
  EXPECT_EQ(failure(extract(heavy)),
            "Не хватает места на диске: распакованная сборка займёт 230 МБ, вместе с запасом "
            "нужно 294 МБ, а свободно 100 МБ. Освободи место и попробуй ещё раз.");
  EXPECT_TRUE(tree().empty());
}

// Files and folders take an inode each, whatever their size: a small archive of many empty
// entries is refused when they would use up the free inodes (with a margin of 1,024 left), and
// an extraction that is refused or fails leaves no tree behind.
TEST_F(ExtractTest, EntriesBeyondTheFreeInodesAreRefusedAndFailuresLeaveNothing) {
  testing::FakeDisk disk;
  // 3,000 empty files in 2 folders (one of them only named by its files' paths), an entry
  // passed over, and the same file twice: 3,002 inodes.
  std::vector<RawEntry> items;
  for (int i = 0; i < 3000; ++i)
    items.push_back(stored((i % 2 ? "a/b/" : "a/") + std::to_string(i), ""));
  items.push_back(stored("../outside", ""));
  items.push_back(stored("a/0", ""));
  const std::string many = build_zip(items);
  write_file(stamp(), "old");
  disk.set_free(testing::FakeDisk::kPlenty, 3002 + 1024 - 1);
  EXPECT_EQ(failure(extract_bytes(many)),
            "Не хватает места на диске: файлов и папок в сборке — 3002, а на диске можно создать "
            "ещё только 4025. Освободи место и попробуй ещё раз.");
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_FALSE(fs::exists(stamp()));
  disk.set_free(testing::FakeDisk::kPlenty, 3002 + 1024);
  ASSERT_TRUE(extract_bytes(many).ok());
  EXPECT_EQ(tree().size(), 3002u);

  // An entry that fails after others were written (a damaged stream, read last in order): the
  // folder the extraction made goes with what it wrote.
  fs::remove_all(out());
  RawEntry bad = stored("third.bin", payload(20000, 2));
  bad.crc ^= 1;
  const std::string damaged = build_zip(
      {stored("first.bin", payload(9000, 1)), deflated("second.bin", payload(5000, 3)), bad});
  const Result<fs::path> broken = extract_bytes(damaged);
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(fs::exists(out())) << broken.error().message;
}

}  // namespace
}  // namespace veltrin
