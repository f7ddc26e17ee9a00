/*
 * Builds ZIP archives in a temporary directory, opens them with `ZipReader`, and compares names,
 * flags, sizes and contents with the data that went in. Some archives come from Python's zipfile
 * or 7zz; others are put together by `build_zip` from `RawEntry` values, whose fields a test can
 * alter before the bytes are laid out. `read_entry` gives back either the contents or a text
 * starting with "ERROR", so content and failure checks both compare strings. Later tests work on
 * `ZipEntryReader` directly, for its state after an error and for reading from several threads.
 */
#include "archive/zip_reader.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cerrno>
#include <thread>

#include "archive/zip_fixtures.h"
#include "security/digest.h"
#include "support/required_fixture.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace zip_testing;  // NOLINT(google-build-using-namespace)

// ---- Every method reads back byte-identically

TEST(ZipReaderTest, EveryMethodReadsBackByteIdentical) {
  TempDir dir;
  const std::string data = payload(120000, 40000);
  write_file(dir / "payload.bin", data);

  // Python's zipfile: stored, Deflate, bzip2 and LZMA (with the end marker).
  write_file(dir / "py.py",
             "import sys, zipfile\n"
             "data = open(sys.argv[2], 'rb').read()\n"
             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
             "    for n, m in [('stored', 0), ('deflate', 8), ('bzip2', 12), ('lzma', 14)]:\n"
             "        z.writestr(n + '.bin', data, compress_type=m)\n"
             "    z.writestr('empty.bin', b'', compress_type=8)\n"
             "    z.writestr('folder/', b'')\n");
  run(python3() + " " + (dir / "py.py").string() + " " + (dir / "py.zip").string() + " " +
      (dir / "payload.bin").string());
  ZipReader py = open_ok(dir / "py.zip");
  // Four payload entries, then the empty file and the folder; the indexes below rely on the
  // directory keeping the order in which the script wrote them.
  ASSERT_EQ(py.entry_count(), 6u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(py.entry(i).name);
    EXPECT_FALSE(py.entry(i).is_dir);
    EXPECT_EQ(py.entry(i).uncompressed_size, data.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole binary payload, as
    // EXPECT_EQ would.
    EXPECT_TRUE(read_entry(py, i) == data);
  }
  EXPECT_EQ(py.entry(1).method, kZipDeflate);
  EXPECT_EQ(read_entry(py, 4), "");
  EXPECT_TRUE(py.entry(5).is_dir);
  EXPECT_EQ(read_entry(py, 5), "");

  // Zstandard: data from libzstd in an archive of our own; two frames in one entry too.
  RawEntry two = zstd_entry("two-frames.bin", data.substr(0, 1000));
  // The first frame holds bytes 0 to 999 and the second the rest. Their compressed bytes are
  // joined in one entry, so the CRC and the size must be set again to describe the whole payload.
  // A reader that stopped at the end of the first frame would return only 1000 bytes.
  const RawEntry second = zstd_entry("", data.substr(1000));
  two.data += second.data;
  two.crc = crc_of(data);
  two.usize = data.size();
  write_file(dir / "zstd.zip", build_zip({zstd_entry("zstd.bin", data), two}));
  ZipReader zs = open_ok(dir / "zstd.zip");
  EXPECT_EQ(zs.entry(0).method, kZipZstd);
  EXPECT_TRUE(read_entry(zs, 0) == data);
  EXPECT_TRUE(read_entry(zs, 1) == data);

  // 7-Zip: Deflate64, bzip2, LZMA (no end marker) and XZ, one archive per method.
  VELTRIN_REQUIRE(have_tool("7zz"), "7zz (Debian package 7zip)");
  // The text is both the value for -mm= and the archive's file name; the number is the method the
  // directory entry must then show. Checking it proves that 7zz used the method asked for, since
  // the contents alone would match with any method.
  const std::pair<const char*, uint16_t> methods[] = {
      {"Deflate64", kZipDeflate64}, {"BZip2", kZipBzip2}, {"LZMA", kZipLzma}, {"XZ", kZipXz}};
  for (const auto& [m, number] : methods) {
    SCOPED_TRACE(m);
    const std::string zip = (dir / (std::string(m) + ".zip")).string();
    // The shell changes to the temporary directory first because payload.bin is given by its bare
    // name.
    run("cd " + dir.path().string() + " && 7zz a -bd -bso0 -tzip -mm=" + m + " " + zip +
        " payload.bin");
    ZipReader z = open_ok(zip);
    ASSERT_EQ(z.entry_count(), 1u);
    EXPECT_EQ(z.entry(0).method, number);
    EXPECT_TRUE(read_entry(z, 0) == data);
  }
}

// Checks unpacked bytes against fixed SHA-256 digests, so the plain contents need not be kept
// beside the fixture.
TEST(ZipReaderTest, RealDeflate64Archive) {
  const std::filesystem::path fixture =
      std::filesystem::path(VELTRIN_RAR_FIXTURES) / "zip_deflate64.zip";
  VELTRIN_REQUIRE(std::filesystem::exists(fixture), "the fixture " << fixture);
  ZipReader z = open_ok(fixture);
  const std::pair<const char*, const char*> members[] = {
      {"readme.txt", "c16292dada47ac23c60da5063e6203c64b2f2725310afe611a8f754fa0e41653"},
      {"sub/big.txt", "361ba72ceb7ed1a9211a8b494c9530f934ba2fc6b1fba6ebea7cd04d0dfe3a0c"}};
  for (const auto& [name, sha] : members) {
    const std::optional<size_t> i = z.find(name);
    ASSERT_TRUE(i) << name;
    EXPECT_EQ(z.entry(*i).method, kZipDeflate64);
    const std::string bytes = read_entry(z, *i, 1000);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    // The digest is raw bytes and may contain zeros, so the view takes its length from the array
    // instead of looking for a terminator.
    EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<char*>(md), sizeof md)), sha) << name;
  }
}

// ---- Directory formats: ZIP64, data descriptors, names

TEST(ZipReaderTest, Zip64RecordsAndExtraFields) {
  TempDir dir;
  const std::string a = payload(5000, 100);
  // The same content goes in once stored and once deflated, so both ways of reading are checked
  // behind one directory.
  write_file(dir / "z64.zip", build_zip({stored("a.txt", a), deflated("b.txt", a)}, true));
  ZipReader z = open_ok(dir / "z64.zip");
  ASSERT_EQ(z.entry_count(), 2u);
  EXPECT_EQ(z.entry(1).uncompressed_size, a.size());
  EXPECT_TRUE(read_entry(z, 0) == a);
  EXPECT_TRUE(read_entry(z, 1) == a);
}

TEST(ZipReaderTest, DataDescriptorsTakeSizesFromTheDirectory) {
  TempDir dir;
  const std::string data = payload(30000, 3000);
  write_file(dir / "payload.bin", data);
  // Writing to a pipe makes zipfile put zero sizes in the local headers and data descriptors
  // after the data.
  write_file(dir / "dd.py",
             "import sys, zipfile\n"
             "data = open(sys.argv[1], 'rb').read()\n"
             "with zipfile.ZipFile(sys.stdout.buffer, 'w') as z:\n"
             "    z.writestr('a.bin', data, compress_type=8)\n"
             "    z.writestr('b.bin', data, compress_type=0)\n");
  // The script's output must pass through cat. Redirected straight to a file, it would be
  // seekable, and zipfile could go back and fill in the local headers.
  run(python3() + " " + (dir / "dd.py").string() + " " + (dir / "payload.bin").string() +
      " | cat > " + (dir / "dd.zip").string());
  ZipReader z = open_ok(dir / "dd.zip");
  ASSERT_EQ(z.entry_count(), 2u);
  // Bit 3 of the flags marks an entry with a data descriptor. Without this check the test would
  // still pass on an archive that has none.
  EXPECT_TRUE(z.entry(0).flags & 8u);
  EXPECT_TRUE(read_entry(z, 0) == data);
  // Stored data has no end marker of its own, so the length here can only come from the directory.
  EXPECT_TRUE(read_entry(z, 1) == data);
}

TEST(ZipReaderTest, NamesAreReturnedAsStored) {
  TempDir dir;
  RawEntry utf8 = stored("моды/тест.txt", "u");
  // Bit 11 declares the name to be UTF-8. Entry 0 leaves it unset, and its bytes are therefore
  // decoded as CP437: 0x82 becomes é.
  utf8.flags = 1u << 11;
  const std::vector<RawEntry> entries = {
      stored("caf\x82/\x80\x9b\xe1.txt", "cp437"),  // CP437: é Ç ¢ ß
      utf8,
      stored("../evil.txt", "1"),
      stored("a\\b\\c.txt", "2"),
      stored("C:/x.txt", "3"),
      stored(std::string("nul\0.txt", 8), "4"),
      stored("/abs/file.txt", "5"),
      stored("dir\\", ""),
      stored("dir2/", ""),
      stored("../evil.txt", "second"),
  };
  write_file(dir / "names.zip", build_zip(entries));
  ZipReader z = open_ok(dir / "names.zip");
  ASSERT_EQ(z.entry_count(), entries.size());
  EXPECT_EQ(z.entry(0).name, "café/Ç¢ß.txt");
  EXPECT_EQ(z.entry(1).name, "моды/тест.txt");
  // From index 2 on, the names are plain ASCII and must come back unchanged, with "..",
  // backslashes, a drive letter, an embedded NUL or a leading slash intact. Code that turns names
  // into paths on disk has to deal with these itself.
  for (size_t i = 2; i < entries.size(); ++i) {
    EXPECT_EQ(z.entry(i).name, entries[i].name);
    EXPECT_EQ(read_entry(z, i), entries[i].data);
  }
  EXPECT_EQ(z.entry(6).is_dir, false);
  // A trailing backslash marks a folder just as a trailing slash does.
  EXPECT_EQ(z.entry(7).is_dir, true);
  EXPECT_EQ(z.entry(8).is_dir, true);
  EXPECT_EQ(z.find("../evil.txt"), 2u);  // the first of two entries with one name
  // The length 8 is needed in the string: without it the name would end at the NUL, after three
  // characters.
  EXPECT_EQ(z.find(std::string("nul\0.txt", 8)), 5u);
  EXPECT_EQ(z.find("моды/тест.txt"), 1u);
  // A lookup takes the full stored name: "dir" does not find the entry "dir\", whose separator is
  // part of its name.
  EXPECT_EQ(z.find("dir"), std::nullopt);
  EXPECT_EQ(z.find("ABS/FILE.TXT"), std::nullopt);
}

// ---- Entry errors: each names the entry and the problem

TEST(ZipReaderTest, DamagedEntriesFailWithTheirName) {
  const std::string data = payload(20000, 2000);
  struct Case {
    const char* what;
    RawEntry entry;
    const char* message;
  };
  std::vector<Case> cases;
  // The entry is taken by value, so `e` can be reassigned for the next case without touching those
  // already listed.
  auto add = [&](const char* what, RawEntry e, const char* message) {
    cases.push_back({what, std::move(e), message});
  };
  RawEntry e = deflated("mods/a.jar", data);
  e.crc ^= 1;
  add("flipped CRC, deflate", e, "не совпадает CRC-32");
  e = stored("mods/a.jar", data);
  // This flips the top bit where the case before flipped the lowest, so a comparison of only part
  // of the 32 bits would be noticed.
  e.crc ^= 0x80000000u;
  add("flipped CRC, stored", e, "не совпадает CRC-32");
  e = deflated("mods/a.jar", data);
  // The Deflate stream itself is intact and ends normally; only the count of unpacked bytes, one
  // below the declared size, gives the error away.
  e.usize += 1;
  add("declared size too large", e, "данные короче заявленного размера");
  e = deflated("mods/a.jar", data);
  e.usize -= 1;
  add("declared size too small", e, "данные длиннее заявленного размера");
  e = zstd_entry("mods/a.jar", data);
  e.usize -= 100;
  add("declared size too small, zstd", e, "данные длиннее заявленного размера");
  e = deflated("mods/a.jar", data);
  e.data.resize(e.data.size() / 2);
  add("deflate data cut short", e, "сжатые данные обрываются");
  e = deflated("mods/a.jar", data);
  // In 0xff the lowest bit marks a final block and the next two, 11, are Deflate's reserved block
  // type, so decoding fails at the very first block header.
  e.data.assign(e.data.size(), '\xff');
  add("deflate garbage", e, "сжатые данные повреждены");
  e = zstd_entry("mods/a.jar", data);
  e.data[e.data.size() / 2] ^= 0x55;
  // The empty text is found in any message, so this case checks only the prefix with the entry's
  // name. The wording may depend on where the changed byte takes effect.
  add("zstd corrupted", e, "");
  e = stored("mods/a.jar", data);
  e.flags |= 1;
  add("encrypted", e, "зашифрована");
  e = stored("mods/a.jar", data);
  e.method = 99;
  add("unknown method", e, "неизвестный метод сжатия 99");
  e = stored("mods/a.jar", data);
  // A stored entry is not compressed, so its two sizes must be equal; a difference of 5 can be
  // refused from the directory alone.
  e.usize += 5;
  add("stored sizes disagree", e, "размеры в каталоге не сходятся");
  e = deflated("mods/a.jar", data);
  // The declared compressed size is set apart from the real data, so the entry claims 100,000
  // bytes more than it has.
  e.csize = e.data.size() + 100000;
  add("data past the end of the file", e, "архив обрезан");

  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sound entry in front shows that damage to one entry neither stops the archive from
    // opening nor affects its neighbours.
    write_file(dir / "bad.zip", build_zip({stored("ok.txt", "fine"), c.entry}));
    ZipReader z = open_ok(dir / "bad.zip");
    EXPECT_EQ(read_entry(z, 0), "fine");
    const std::string got = read_entry(z, 1);
    // Searching backwards from position 0 can match only at the start, so this is a "begins with"
    // test.
    EXPECT_EQ(got.rfind("ERROR запись 'mods/a.jar': ", 0), 0u) << got;
    EXPECT_NE(got.find(c.message), std::string::npos) << got;
  }
}

TEST(ZipReaderTest, ReaderStaysFailedAfterAnError) {
  TempDir dir;
  RawEntry e = deflated("x", payload(1000, 0));
  e.crc ^= 1;
  write_file(dir / "bad.zip", build_zip({e}));
  ZipReader z = open_ok(dir / "bad.zip");
  Result<ZipEntryReader> r = z.open_entry(0);
  ASSERT_TRUE(r);
  char buf[4096];
  // The first read hands out data although the CRC is wrong, because the sum is compared only once
  // the data has ended. Callers must read until 0 or an error before they rely on what they
  // received.
  ASSERT_TRUE(r->read(buf, sizeof buf));
  EXPECT_FALSE(r->read(buf, sizeof buf));
  // The error has to repeat. A return of 0 here would look like a normal end of the entry to a
  // loop such as the one in the thread test below.
  EXPECT_FALSE(r->read(buf, sizeof buf));
}

// ---- Archives that cannot be opened

TEST(ZipReaderTest, DamagedArchivesAreRefusedAtOpen) {
  TempDir dir;
  const std::string good = build_zip({deflated("a.txt", payload(3000, 0))});
  std::string cd_outside = good;
  // Without a comment the end record is 22 bytes long, and its offset field takes bytes 16 to 19,
  // lowest byte first. The third byte from the end is thus the highest one, and 0x7f there gives
  // an offset of at least 2,130,706,432.
  cd_outside[cd_outside.size() - 3] = '\x7f';  // central directory offset far past the end
  std::string huge_count = build_zip({stored("a", "1")});
  // These are bytes 10 and 11 of the end record, the total number of entries. Each central header
  // takes at least 46 bytes, so 65,535 of them cannot fit.
  huge_count[huge_count.size() - 12] = '\xff';  // 65,535 entries in a 47-byte directory
  huge_count[huge_count.size() - 11] = '\xff';
  std::string bad_sig = good;
  bad_sig[good.find("PK\x01\x02") + 3] = 9;  // no central header where the directory starts
  const std::pair<const char*, std::string> cases[] = {
      {"no archive", std::string(5000, 'x')},
      {"empty file", ""},
      {"cut short", good.substr(0, good.size() - 10)},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"directory outside the file", cd_outside},
      {"impossible entry count", huge_count},
      {"damaged central header", bad_sig},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    write_file(dir / "bad.zip", bytes);
    Result<ZipReader> z = ZipReader::open(dir / "bad.zip");
    ASSERT_FALSE(z.ok());
    EXPECT_FALSE(z.error().message.empty());
    EXPECT_FALSE(z.error().os_code);  // found by the reader, no system call failed
  }
  // A failed system call keeps its number (the mods list tells passing failures by it).
  Result<ZipReader> missing = ZipReader::open(dir / "missing.zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "файл не найден");
  EXPECT_EQ(missing.error().os_code, ENOENT);
  Result<ZipReader> folder = ZipReader::open(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().os_code, EISDIR);

  // An archive without entries is a valid, empty archive.
  write_file(dir / "empty.zip", build_zip({}));
  EXPECT_EQ(open_ok(dir / "empty.zip").entry_count(), 0u);
}

// ---- Sharing one open archive

TEST(ZipReaderTest, ThreadsStreamDifferentEntriesOfOneArchive) {
  TempDir dir;
  // Every third entry is stored and the others are deflated. Lengths differ and each content ends
  // with its own index, so data delivered to the wrong entry shows up in the comparison.
  std::vector<RawEntry> entries;
  std::vector<std::string> contents;
  for (int i = 0; i < 24; ++i) {
    contents.push_back(payload(20000 + i * 1000, 5000) + std::to_string(i));
    entries.push_back(i % 3 == 0 ? stored("f" + std::to_string(i), contents.back())
                                 : deflated("f" + std::to_string(i), contents.back()));
  }
  write_file(dir / "many.zip", build_zip(entries));
  // Held in an optional so that the archive object can be destroyed before the first read.
  std::optional<ZipReader> zip = open_ok(dir / "many.zip");
  std::vector<ZipEntryReader> readers;
  for (size_t i = 0; i < entries.size(); ++i) readers.push_back(zip->open_entry(i).value());
  zip.reset();  // entry streams keep the archive open

  std::vector<std::string> got(entries.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      char buf[7777];
      // Thread 1 takes entries 1, 5, 9 and so on up to 21. No two threads share a reader or a
      // result string, and both vectors have their final size before the threads start, so no lock
      // is needed here.
      for (size_t i = t; i < readers.size(); i += 4) {
        for (;;) {
          Result<size_t> n = readers[i].read(buf, sizeof buf);
          // An error ends the loop just like the end of the data; the shortened result then fails
          // the comparison after the join.
          if (!n || *n == 0) break;
          got[i].append(buf, *n);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_TRUE(got[i] == contents[i]) << i;
}

TEST(ZipReaderTest, ReadZipEntryKeepsToItsLimit) {
  TempDir dir;
  write_file(dir / "a.zip", build_zip({deflated("META-INF/mods.toml", std::string(100, 'm'))}));
  ZipReader z = open_ok(dir / "a.zip");
  Result<std::string> whole = read_zip_entry(z, 0, 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, std::string(100, 'm'));
  // The limit is inclusive and counts unpacked bytes: a hundred equal letters deflate to far fewer
  // than 99 bytes, yet a limit of 99 is refused. The caller gets an error, not the first 99 bytes.
  Result<std::string> over = read_zip_entry(z, 0, 99);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message.find("META-INF/mods.toml"), std::string::npos);
}

}  // namespace
}  // namespace veltrin
