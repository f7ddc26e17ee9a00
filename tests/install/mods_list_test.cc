#include "install/mods_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

TEST(TomlLineValue, ScansLinesNotTables) {
  const std::string toml =
      "modLoader=\"javafml\"\r\n"
      "[[mods]]\r\n"
      "  modId = \"alpha\"\r\n"
      "  version=\"${file.jarVersion}\"\r\n"
      "displayNameShort = 'Short'\n"
      "displayName = \"Alpha Mod\"\n"
      "description='''\nFirst line.\n'''\n"
      "authors ==  \"Ann\\nBob\"  \n"
      "credits=\"\"\"quoted\"\"\"\n"
      "[[dependencies.alpha]]\n"
      "versionRange=\"[47,)\"\n";
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"modId", "alpha"},
      {"version", "${file.jarVersion}"},  // build placeholders stay as written
      {"displayName", "Short = 'Short"},  // the first line that begins with the key decides
      {"description", ""},                // a multi-line literal string gives nothing
      {"authors", "Ann Bob"},             // "=" repeats dropped, backslash-n becomes a space
      {"credits", "quoted"},
      {"missing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_line_value(toml, c.key), c.want) << c.key;

  // Without a version line of its own, a dependency's range line answers for "version".
  EXPECT_EQ(toml_line_value("modId=\"x\"\nversionRange=\"[47,)\"\n", "version"), "Range=\"[47,)");
  // Unicode white space around a line, a "\r" at the very end, quotes of both kinds.
  EXPECT_EQ(toml_line_value("\u3000displayName = \"'Mod'\"\r", "displayName"), "Mod");
  EXPECT_EQ(toml_line_value("description=\"One.\\nTwo.\"", "description"), "One. Two.");
}

TEST(JoinAuthorNames, TakesTextsAndObjectNames) {
  EXPECT_EQ(join_author_names(json::parse(R"(["Ann", {"name": "Bob"}, 5, {"name": 1}, {}, ""])")),
            "Ann, Bob, ");
  EXPECT_EQ(join_author_names(json::parse(R"([5, null])")), "");
  EXPECT_EQ(join_author_names(json::parse(R"("Ann")")), "");
}

ModScanJob job(const std::string& file) { return ModScanJob{file, 10, 20, "/x/" + file}; }

TEST(ModEntryFromMetadata, JsonTomlAndFallbacks) {
  json fabric = mod_entry_from_metadata(
      job("f.jar"), "fabric.mod.json",
      R"({"name": "Fab", "version": " 1.0 ", "description": 3, "authors": ["Ann", {"name": "Bob"}, 7]})");
  EXPECT_EQ(fabric, json::parse(R"({"name": "Fab", "file": "f.jar", "bytes": 10, "mtime": 20,
      "version": " 1.0 ", "description": "", "author": "Ann, Bob"})"));
  // A JSON file that does not parse is read by the line rules.
  json broken = mod_entry_from_metadata(job("b.jar"), "fabric.mod.json",
                                        "{\n displayName = \"Broken\",\n version: \"2\"\n");
  EXPECT_EQ(broken["name"], "Broken\",");
  EXPECT_EQ(broken["version"], ": \"2");
  // No metadata name: the file name without every trailing ".jar".
  EXPECT_EQ(mod_entry_from_metadata(job("a.jar.jar"), "", "")["name"], "a");
  EXPECT_EQ(mod_entry_from_metadata(job("x.jar.jar"), "mods.toml", "displayName=\"\"")["name"],
            "x");
  json none = mod_entry_from_metadata(job(".jar.jar"), "", "");
  EXPECT_EQ(none["name"], "");
  EXPECT_EQ(none.size(), 7u);
}

TEST(ModMatchesQuery, LowerCasedSubstringOfNameFileAuthor) {
  const json entry = {{"name", "ÄPFEL Core"}, {"file", "apfel.jar"}, {"author", "ΣΟΦΙΑ"}};
  EXPECT_TRUE(mod_matches_query("", entry));
  EXPECT_TRUE(mod_matches_query(" ", entry));  // the joined text always holds two spaces
  EXPECT_TRUE(mod_matches_query(" ", json::object()));
  EXPECT_TRUE(mod_matches_query(unicode_lower("ÄPFEL"), entry));
  EXPECT_TRUE(mod_matches_query("äpfel core apfel.jar", entry));
  EXPECT_TRUE(mod_matches_query(unicode_lower("σοφια"), entry));  // final sigma: ς
  EXPECT_FALSE(mod_matches_query("ÄPFEL", entry));                // the query comes lower-cased
  EXPECT_FALSE(mod_matches_query("version", entry));
  EXPECT_EQ(unicode_lower("ΣΟΦΙΑΣ İ"), "σοφιας i̇");
}

// A jar reader that counts reads per file and reports every read through `seen`.
struct FakeJars {
  std::mutex mu;
  std::map<std::string, int> reads;
  std::map<std::string, std::string> names;  // file → metadata name
  std::set<std::string> io_failures, crashes;
  std::atomic<int> running{0}, peak{0};

  ModsListOptions options(unsigned workers = 3) {
    ModsListOptions o;
    o.max_workers = workers;
    o.read_jar = [this](const ModScanJob& j) {
      const int now = ++running;
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::yield();
      ModJarRead out;
      {
        std::lock_guard lock(mu);
        ++reads[j.file];
        if (crashes.count(j.file)) {
          --running;
          throw std::runtime_error("worker died");
        }
        out.storable = !io_failures.count(j.file);
        out.entry = mod_entry_from_metadata(j, names.count(j.file) ? "mods.toml" : "",
                                            "displayName=" + names[j.file]);
      }
      --running;
      return out;
    };
    return o;
  }
};

void put_jar(const fs::path& path, const std::string& content, time_t mtime) {
  testing::write_file(path, content);
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> names_of(const json& answer) {
  std::vector<std::string> out;
  for (const auto& e : answer["mods"]) out.push_back(e["name"]);
  return out;
}

json read_index(const fs::path& dir) {
  return json::parse(testing::read_file(dir / "mods-index.json"));
}

// Names in `dir` that begin like the index's temporary files.
std::vector<std::string> index_temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("mods-index.json.tmp", 0) == 0) names.push_back(name);
  }
  return names;
}

TEST(ListMods, ListsFiltersSortsAndIndexes) {
  testing::TempDir dir;
  const fs::path mods = dir / "mods";
  fs::create_directories(mods);
  FakeJars fake;
  fake.names = {{"z.jar", "Zeta"}, {"a.jar", "alpha"}, {"b.jar", "Beta"}};
  // A link planted at the old temporary name is never written through.
  testing::TempDir elsewhere;
  testing::write_file(elsewhere / "victim", "the victim's bytes");
  fs::create_symlink(elsewhere / "victim", dir / "mods-index.json.tmp");
  put_jar(mods / "z.jar", "zz", 1700000000);
  put_jar(mods / "a.jar", "aaaa", 1700000001);
  put_jar(mods / "b.jar", "bbbbbbbb", -5);  // before 1970: time 0
  put_jar(mods / "plain.jar.jar", "p", 1700000002);
  put_jar(mods / "Mod.JAR", "x", 1);          // wrong case: not listed
  put_jar(mods / ".jar", "x", 1);             // nothing before the dot: not listed
  put_jar(mods / "notes.txt", "x", 1);        // not listed
  fs::create_directory(mods / "folder.jar");  // listed like a jar

  json answer = list_mods(dir.path(), "", fake.options());
  EXPECT_EQ(answer["ok"], true);
  // Byte order: capitals before small letters.
  EXPECT_EQ(names_of(answer),
            (std::vector<std::string>{"Beta", "Zeta", "alpha", "folder", "plain"}));
  EXPECT_EQ(answer["total"], 5);
  struct stat folder {};
  ASSERT_EQ(::lstat((mods / "folder.jar").c_str(), &folder), 0);
  EXPECT_EQ(answer["bytes"], 2 + 4 + 8 + 1 + static_cast<uint64_t>(folder.st_size));
  EXPECT_EQ(answer["mods"][0], json::parse(R"({"author": "", "bytes": 8, "description": "",
      "file": "b.jar", "mtime": 0, "name": "Beta", "version": ""})"));

  // The index: compact, sorted, every jar whatever the query.
  const std::string text = testing::read_file(dir / "mods-index.json");
  EXPECT_EQ(text, dump_compact(json::parse(text)));
  json index = json::parse(text);
  EXPECT_EQ(index.size(), 5u);
  EXPECT_EQ(index["z.jar"]["mtime"], 1700000000);
  EXPECT_EQ(testing::read_file(elsewhere / "victim"), "the victim's bytes");
  EXPECT_EQ(index_temporaries(dir.path()), std::vector<std::string>{"mods-index.json.tmp"});

  // A query keeps only matches; total and bytes count them alone; the index keeps all.
  answer = list_mods(dir.path(), "ZET", fake.options());
  EXPECT_EQ(names_of(answer), std::vector<std::string>{"Zeta"});
  EXPECT_EQ(answer["total"], 1);
  EXPECT_EQ(answer["bytes"], 2);
  EXPECT_EQ(read_index(dir.path()).size(), 5u);
  EXPECT_EQ(list_mods(dir.path(), "zet", fake.options()), answer);
  EXPECT_EQ(list_mods(dir.path(), " ", fake.options())["total"], 5);
}

TEST(ListMods, ReusesStoredEntriesBySizeAndTime) {
  testing::TempDir dir;
  const fs::path mods = dir / "mods";
  fs::create_directories(mods);
  FakeJars fake;
  fake.names = {{"a.jar", "Alpha"}, {"b.jar", "Beta"}, {"c.jar", "Gamma"}};
  put_jar(mods / "a.jar", "1111", 1000);
  put_jar(mods / "b.jar", "2222", 2000);
  put_jar(mods / "c.jar", "3333", 3000);
  list_mods(dir.path(), "", fake.options());
  EXPECT_EQ(fake.reads, (std::map<std::string, int>{{"a.jar", 1}, {"b.jar", 1}, {"c.jar", 1}}));

  // Same size and time: not read again, even though the content changed; the stored entry is
  // given back exactly as stored, extra keys included.
  put_jar(mods / "a.jar", "9999", 1000);
  json index = read_index(dir.path());
  index["a.jar"]["extra"] = "kept";
  index["b.jar"]["bytes"] = 4.0;  // a fraction never matches
  testing::write_file(dir / "mods-index.json", index.dump());
  put_jar(mods / "c.jar", "3333", 3001);  // a new time: read again
  fake.names["c.jar"] = "Gamma2";
  json answer = list_mods(dir.path(), "", fake.options());
  EXPECT_EQ(fake.reads, (std::map<std::string, int>{{"a.jar", 1}, {"b.jar", 2}, {"c.jar", 2}}));
  EXPECT_EQ(answer["mods"][0]["extra"], "kept");
  EXPECT_EQ(names_of(answer), (std::vector<std::string>{"Alpha", "Beta", "Gamma2"}));

  // A deleted jar leaves the answer and the index.
  fs::remove(mods / "b.jar");
  answer = list_mods(dir.path(), "", fake.options());
  EXPECT_EQ(names_of(answer), (std::vector<std::string>{"Alpha", "Gamma2"}));
  index = read_index(dir.path());
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index["a.jar"]["extra"], "kept");

  // An index that is not an object: every jar is read again.
  testing::write_file(dir / "mods-index.json", "[1,2]");
  list_mods(dir.path(), "", fake.options());
  EXPECT_EQ(fake.reads["a.jar"], 2);
  EXPECT_EQ(fake.reads["c.jar"], 3);
}

TEST(ListMods, PassingFailuresAreListedButNotStoredAndCrashesDropTheJar) {
  testing::TempDir dir;
  const fs::path mods = dir / "mods";
  fs::create_directories(mods);
  FakeJars fake;
  fake.names = {{"ok.jar", "Ok"}, {"flaky.jar", "Flaky"}};
  fake.io_failures = {"flaky.jar"};
  fake.crashes = {"dies.jar"};
  for (const char* f : {"ok.jar", "flaky.jar", "dies.jar"}) put_jar(mods / f, "xx", 5000);

  json answer = list_mods(dir.path(), "", fake.options());
  EXPECT_EQ(names_of(answer), (std::vector<std::string>{"Flaky", "Ok"}));
  EXPECT_EQ(read_index(dir.path()).size(), 1u);
  EXPECT_TRUE(read_index(dir.path()).contains("ok.jar"));

  // Next time the flaky jar reads fine and is stored; the crashing one is tried every time.
  fake.io_failures.clear();
  answer = list_mods(dir.path(), "", fake.options());
  EXPECT_EQ(answer["total"], 2);
  EXPECT_EQ(fake.reads,
            (std::map<std::string, int>{{"dies.jar", 2}, {"flaky.jar", 2}, {"ok.jar", 1}}));
  EXPECT_EQ(read_index(dir.path()).size(), 2u);
}

TEST(ListMods, MissingFolderGivesEmptyAnswerAndEmptyIndex) {
  testing::TempDir dir;
  testing::write_file(dir / "mods-index.json", R"({"a.jar":{"bytes":1,"mtime":1}})");
  const json empty = json::parse(R"({"ok": true, "mods": [], "total": 0, "bytes": 0})");
  EXPECT_EQ(list_mods(dir.path(), "", {}), empty);
  EXPECT_EQ(testing::read_file(dir / "mods-index.json"), "{}");
  // A missing instance folder: the write fails quietly.
  EXPECT_EQ(list_mods(dir / "absent", "q", {}), empty);
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(ListMods, BoundedWorkersAndOverlappingCalls) {
  testing::TempDir dir;
  const fs::path mods = dir / "mods";
  fs::create_directories(mods);
  FakeJars fake;
  for (int i = 0; i < 60; ++i) put_jar(mods / ("m" + std::to_string(i) + ".jar"), "x", 100 + i);
  list_mods(dir.path(), "", fake.options(3));
  EXPECT_LE(fake.peak.load(), 3);
  EXPECT_EQ(fake.reads.size(), 60u);

  // Calls at once, each reading everything again (the index is gone each time): every index
  // written is whole, and the last one holds every jar.
  std::vector<std::thread> callers;
  std::atomic<int> complete{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        fs::remove(dir / "mods-index.json");
        if (list_mods(dir.path(), "", fake.options(4))["total"] == 60) ++complete;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(complete, 30);
  EXPECT_EQ(read_index(dir.path()).size(), 60u);
  EXPECT_EQ(index_temporaries(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace veltrin
