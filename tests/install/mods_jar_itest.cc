// Reading real jars written by Python's zipfile (tests/support/make_jars.py).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "install/mods_jar.h"
#include "install/mods_list.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// The tests describe jars as JSON, let a Python script write them to disk and read them back
// through read_mod_jar_entry. The first test covers sound, damaged and fake jars, then sends the
// same folder through list_mods. The second lowers the process's descriptor limit around a single
// read, restores it and reads again. Its jar has to be made before the limit drops, since
// make_jars itself opens files and starts a process.
void make_jars(const testing::TempDir& dir, const json& spec) {
  testing::write_file(dir / "spec.json", spec.dump());
  auto run = run_and_capture("/usr/bin/python3", {VELTRIN_SOURCE_DIR "/tests/support/make_jars.py",
                                                  (dir / "spec.json").string()});
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_status, 0) << run->err;
}

// An empty entries array, as for fallback.jar.jar, describes a jar without metadata, whose name
// must then come from the file name.
json jar(const fs::path& path, json entries) {
  return json{{"path", path.string()}, {"entries", std::move(entries)}};
}

// The text must be valid UTF-8 to go into the JSON spec; other bytes are given under a "hex" key
// instead, as for latin1.jar. flip_crc asks for an entry whose checksum does not fit its data.
json entry(const std::string& name, const std::string& text, const std::string& method,
           bool flip_crc = false) {
  return json{{"name", name}, {"text", text}, {"method", method}, {"flip_crc", flip_crc}};
}

TEST(ReadModJarEntry, TakesTheFirstUsableMetadataFile) {
  testing::TempDir dir;
  const fs::path m = dir / "mods";
  // The authors mix a text, an object with a name and a number; the number is dropped, which gives
  // "A, B".
  const std::string fabric =
      R"({"name": "Fab", "version": "2.0", "authors": ["A", {"name": "B"}, 1]})";
  // The jars cover four compression methods and the choice between candidates. In both.jar the
  // TOML file wins although fabric.mod.json is listed first, so the entry name decides and not the
  // place in the spec. In badcrc.jar the damaged TOML gives way to fabric.mod.json. In nested.jar
  // neither a longer path nor other letter case counts as a match, so the name falls back to
  // "nested".
  make_jars(
      dir,
      json::array({
          jar(m / "forge.jar", {entry("META-INF/mods.toml",
                                      "displayName=\"Forge Mod\"\nversion=\"1.0\"\n"
                                      "authors=\"Ann\"\ndescription=\"One.\\nTwo.\"",
                                      "deflated")}),
          jar(m / "root.jar", {entry("mods.toml", "displayName='Root'", "stored")}),
          jar(m / "fabric.jar", {entry("fabric.mod.json", fabric, "bzip2")}),
          jar(m / "neo.jar", {entry("META-INF/neoforge.mods.toml", "displayName=\"Neo\"", "lzma")}),
          jar(m / "both.jar", {entry("fabric.mod.json", fabric, "deflated"),
                               entry("META-INF/mods.toml", "displayName=\"Toml\"", "deflated")}),
          jar(m / "badcrc.jar",
              {entry("META-INF/mods.toml", "displayName=\"Bad\"", "deflated", true),
               entry("fabric.mod.json", fabric, "stored")}),
          jar(m / "nested.jar", {entry("x/META-INF/mods.toml", "displayName=\"No\"", "stored"),
                                 entry("META-INF/MODS.TOML", "displayName=\"No\"", "stored")}),
          jar(m / "fallback.jar.jar", json::array()),
      }));
  // A mods.toml that is not UTF-8 gives way to the next candidate.
  make_jars(dir,
            json::array({json{{"path", (m / "latin1.jar").string()},
                              {"entries", json::array({
                                              json{{"name", "META-INF/mods.toml"},
                                                   {"hex", "646973706c61794e616d653d22e922"}},
                                              entry("mods.toml", "displayName=\"Utf\"", "deflated"),
                                          })}}}));
  // This file has a zip signature but no archive behind it. Like the folder and the dangling link
  // below, it still gets an entry, named after the file.
  testing::write_file(m / "text.jar", "PK\x03\x04 not really a zip");
  fs::create_directory(m / "folder.jar");
  fs::create_symlink(m / "absent", m / "dangling.jar");

  struct Case {
    const char* file;
    const char* name;
    const char* version;
    const char* author;
  } cases[] = {
      {"forge.jar", "Forge Mod", "1.0", "Ann"},
      {"root.jar", "Root", "", ""},
      {"fabric.jar", "Fab", "2.0", "A, B"},
      {"neo.jar", "Neo", "", ""},
      {"both.jar", "Toml", "", ""},
      {"badcrc.jar", "Fab", "2.0", "A, B"},
      {"nested.jar", "nested", "", ""},
      {"fallback.jar.jar", "fallback", "", ""},
      {"latin1.jar", "Utf", "", ""},
      {"text.jar", "text", "", ""},
      {"folder.jar", "folder", "", ""},
      {"dangling.jar", "dangling", "", ""},
  };
  for (const auto& c : cases) {
    // 7 and 9 are made-up size and time values. They must come back unchanged in the entry, which
    // shows that the reader takes them from the job and does not look at the file for them.
    ModJarRead read = read_mod_jar_entry(ModScanJob{c.file, 7, 9, m / c.file});
    // Even the broken files are storable: what is wrong lies in the file itself, unlike the
    // passing failure in the next test.
    EXPECT_TRUE(read.storable) << c.file;
    EXPECT_EQ(read.entry["name"], c.name) << c.file;
    EXPECT_EQ(read.entry["version"], c.version) << c.file;
    EXPECT_EQ(read.entry["author"], c.author) << c.file;
    EXPECT_EQ(read.entry["file"], c.file);
    EXPECT_EQ(read.entry["bytes"], 7);
    EXPECT_EQ(read.entry["mtime"], 9);
  }
  // The TOML holds a backslash and an n, not a line break; the reader turns the pair into one
  // space.
  EXPECT_EQ(read_mod_jar_entry(ModScanJob{"forge.jar", 0, 0, m / "forge.jar"}).entry["description"],
            "One. Two.");

  // The whole listing over the real reader: every jar listed and stored.
  json answer = list_mods(dir.path(), "", {});
  EXPECT_EQ(answer["total"], std::size(cases));
  // The index holds as many entries as the answer, because each of these reads was storable.
  EXPECT_EQ(json::parse(testing::read_file(dir / "mods-index.json")).size(), std::size(cases));
}

// The lowest free descriptor number: with the limit set to it, every open fails with EMFILE.
int lowest_free_descriptor() {
  // dup returns the lowest unused number, and closing it frees that number again. With just 0, 1
  // and 2 open it gives 3, and a limit of 3 allows numbers up to 2. Descriptor 0 must be open for
  // this to work.
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST(ReadModJarEntry, TooManyOpenFilesIsAPassingFailure) {
#if defined(__SANITIZE_ADDRESS__)
  // Under ASan+UBSan the runtime's own checks misfire once the descriptor limit is this tight
  // (a vptr report inside shared_ptr); the plain and ThreadSanitizer runs cover the case.
  GTEST_SKIP() << "descriptor limit too tight for the sanitizer runtime";
#endif
  testing::TempDir dir;
  make_jars(dir, json::array(
                     {jar(dir / "a.jar", {entry("mods.toml", "displayName=\"A\"", "deflated")})}));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  // Only the soft limit changes; the hard limit stays, so the process may raise the soft one back
  // without special rights.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  ModJarRead read = read_mod_jar_entry(ModScanJob{"a.jar", 1, 1, dir / "a.jar"});
  // The limit goes back up before the result is checked, so a failed check cannot leave it tight
  // for whatever runs next.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  // The read failed for want of a descriptor, which says nothing about the jar, so the fallback
  // entry must not be kept.
  EXPECT_FALSE(read.storable);
  EXPECT_EQ(read.entry["name"], "a");

  // The same job now succeeds. The capital "A" comes from the metadata, while the "a" above came
  // from the file name, so the two outcomes can be told apart.
  read = read_mod_jar_entry(ModScanJob{"a.jar", 1, 1, dir / "a.jar"});
  EXPECT_TRUE(read.storable);
  EXPECT_EQ(read.entry["name"], "A");
}

}  // namespace
}  // namespace veltrin
