/*
 * Checks how Java executables are found on disk, asked for their version and chosen, mostly
 * against small shell scripts planted in a temporary folder. Those scripts print a version line
 * when run, so the version parser, the folder scans and the choosers work on real files and real
 * processes. java_version_runs() is a running counter, so tests that care about started processes
 * take its value first and compare differences. A few tests also need an OpenJDK 17 installed at
 * kRealJavaPath.
 */
#include "provision/java_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::TempDir;
using testing::write_file;

// A stand-in Java executable that prints `line` to standard error, as real Javas do.
fs::path fake_java(const fs::path& path, const std::string& line) {
  // The line is pasted between single quotes in the script, so it must not contain a single quote
  // itself. Callers pass paths whose folders do not exist yet and rely on write_file to create
  // them.
  write_file(path, "#!/bin/sh\necho '" + line + "' >&2\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// The version stands in double quotes because the parser reads only a quoted version; the unquoted
// form gives 0 in the table below.
fs::path fake_java_version(const fs::path& path, const std::string& version) {
  return fake_java(path, "openjdk version \"" + version + "\" 2023-10-17");
}

const fs::path kRealJavaPath = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";

// Zero means that no version could be read. A leading "1." hands over to the second number, so
// "1.8.0_392" gives 8, while "1." has nothing after it and gives 0. The number must be whole
// digits, apart from a leading plus: "17-ea" fails, but "17.0.2+8" is cut at its first dot and
// gives 17. 99999999999 does not fit in 32 bits and gives 0 instead of a wrapped value.
TEST(JavaVersionOutput, ReadsTheMajorVersion) {
  struct Case {
    const char* text;
    uint32_t major;
  } cases[] = {
      {"openjdk version \"17.0.9\" 2023-10-17\nOpenJDK Runtime", 17},
      {"java version \"1.8.0_392\"", 8},
      {"openjdk version \"21\" 2023-09-19", 21},
      {"java version \"11.0.2\" 2019-01-15 LTS", 11},
      {"openjdk version \"17.0.2+8\"", 17},
      {"openjdk version \"9\"", 9},
      {"openjdk version \"+17\"", 17},
      {"openjdk version \"1.\"", 0},
      {"openjdk version \"17-ea\"", 0},
      {"openjdk version \"99999999999\"", 0},
      {"openjdk version 17", 0},
      {"", 0},
      // Only the text up to the next marker counts, then up to the first quote.
      {"version \"x version \"17\"", 0},
      {"junk\nopenjdk version \"17.0.1\nmore", 17},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_java_version_output(c.text), c.major) << c.text;
}

TEST(JavaPathText, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"/opt/jdk-ж/bin/java", "/opt/jdk-ж/bin/java"},     {"/opt/\xFF/java", "/opt/\uFFFD/java"},
      {"/opt/\xE2\x82/java", "/opt/\uFFFD/java"},        // one truncated sequence, one mark
      {"/opt/\xC0\xAF/java", "/opt/\uFFFD\uFFFD/java"},  // overlong: each byte
      {"/opt/\xED\xA0\x80", "/opt/\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"/opt/\xF0\x9F\x98\x80", "/opt/\xF0\x9F\x98\x80"}, {"/opt/\xF0\x9F\x98", "/opt/\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_text(c.raw), c.text) << c.raw;
  TempDir t;
  fs::path odd = fake_java_version(t / "jdk-\xFF/bin/java", "17");
  // Depth 2 covers the two folders between the root and the executable, here the oddly named one
  // and "bin".
  json choices = list_system_javas(JavaSearch{std::nullopt, {{t.path(), 2}}});
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0]["path"], path_text(odd));
  // dump() throws on strings that are not valid UTF-8, so a raw 0xFF byte left in the path or the
  // label would make the whole list impossible to send.
  EXPECT_NO_THROW(choices.dump());
}

TEST(JavaVersion, RunsJavaOncePerPathAndFileIdentity) {
  TempDir t;
  fs::path java = fake_java_version(t / "a/bin/java", "17.0.9");
  fs::path quiet = fake_java(t / "q/bin/java", "");
  uint64_t before = java_version_runs();
  EXPECT_EQ(java_major_version(java), 17u);
  EXPECT_EQ(java_major_version(java), 17u);
  EXPECT_TRUE(is_java_17_or_newer(java));
  // Three questions, one of them through is_java_17_or_newer, cost one process: the later two are
  // answered from the remembered version.
  EXPECT_EQ(java_version_runs() - before, 1u);

  // Several threads asking at once still start one run for a new executable.
  fs::path other = fake_java_version(t / "b/bin/java", "21");
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    // The threads only count correct answers in an atomic; the expectations run on the main thread
    // after the joins.
    threads.emplace_back([&] { right += java_major_version(other) == 21 ? 1 : 0; });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 8);
  EXPECT_EQ(java_version_runs() - before, 2u);

  // A replaced executable (other size, new inode) is asked again.
  fs::remove(java);
  // "11.0.22" is one character longer than "17.0.9", so the script's size differs even if the file
  // system hands out the same inode number again.
  fake_java_version(java, "11.0.22");
  EXPECT_EQ(java_major_version(java), 11u);
  EXPECT_FALSE(is_java_17_or_newer(java));
  EXPECT_EQ(java_version_runs() - before, 3u);

  // A Java that prints no version and a path that does not exist both give 0 rather than an error,
  // and a folder is simply not a Java 17.
  EXPECT_EQ(java_major_version(quiet), 0u);
  EXPECT_EQ(java_major_version(t / "missing/bin/java"), 0u);
  EXPECT_FALSE(is_java_17_or_newer(t.path()));
}

TEST(JavaVersion, RealOpenJdk17) {
  // Asserted, not skipped: a machine without this JDK fails the test.
  ASSERT_TRUE(fs::is_regular_file(kRealJavaPath));
  EXPECT_EQ(java_major_version(kRealJavaPath), 17u);
  EXPECT_TRUE(is_java_17_or_newer(kRealJavaPath));
}

TEST(JavaRuntime, LocatesTheDownloadedRuntime) {
  TempDir t;
  fs::path runtime = t / "runtime/temurin-17-x64";
  EXPECT_EQ(temurin_runtime_dir(t.path()), runtime);
  // With nothing found the result is still a path, one below the runtime folder that does not
  // exist, so a caller must check the file or its version before using it.
  EXPECT_EQ(locate_java_in_runtime(t.path()), runtime / "missing/bin/java");

  // A folder without bin/java and a plain file are both passed over in the listing.
  fs::create_directories(runtime / "empty-entry");
  write_file(runtime / "a-file", "x");
  EXPECT_EQ(locate_java_in_runtime(t.path()), runtime / "missing/bin/java");

  fake_java_version(runtime / "jdk-17.0.9+9-jre/bin/java", "17.0.9");
  EXPECT_EQ(locate_java_in_runtime(t.path()), runtime / "jdk-17.0.9+9-jre/bin/java");
  // The macOS layout of the same table.
  fake_java_version(runtime / "jdk-mac/Contents/Home/bin/java", "17.0.9");
  // The second argument replaces the "bin/java" tail. The other runtime is still in the folder but
  // has no Contents/Home, so it cannot match.
  EXPECT_EQ(locate_java_in_runtime(t.path(), "Contents/Home/bin/java"),
            runtime / "jdk-mac/Contents/Home/bin/java");
}

TEST(JavaRuntime, TwoRuntimesGiveTheFirstInListingOrder) {
  TempDir t;
  fs::path runtime = t / "runtime/temurin-17-x64";
  fake_java_version(runtime / "one/bin/java", "17");
  fake_java_version(runtime / "two/bin/java", "17");
  // Directory order is unspecified, so the expected winner is read from the same listing instead
  // of assuming that "one" comes before "two".
  fs::path first = fs::directory_iterator(runtime)->path();
  EXPECT_EQ(locate_java_in_runtime(t.path()), first / "bin/java");
}

TEST(SystemJavas, SearchesJavaHomeThenTheRootsToTheirDepth) {
  TempDir t;
  fs::path jvm = t / "jvm";
  fs::path jdk17 = fake_java_version(jvm / "jdk-17/bin/java", "17");
  // Depth counts the folders between the root and the executable: deep, a, b and bin make 4, over
  // the limit of 2 given for this root, whereas jdk-17 and bin make exactly 2.
  fake_java_version(jvm / "deep/a/b/bin/java", "17");  // needs depth 4
  fs::path mac = fake_java_version(t / "mac/jdk/Contents/Home/bin/java", "17");
  fs::path home = fake_java_version(t / "home/bin/java", "21");
  fs::create_directories(t / "nojava/bin");

  // The absent root contributes nothing and does not stop the search. Results keep the order
  // JAVA_HOME, then the roots as listed.
  JavaSearch search{t / "home", {{jvm, 2}, {t / "mac", 4}, {t / "absent", 4}}};
  EXPECT_EQ(find_system_javas(search), (std::vector<fs::path>{home, jdk17, mac}));

  // JAVA_HOME found again by the scan is listed once; one without bin/java adds nothing.
  search = JavaSearch{jvm / "jdk-17", {{jvm, 2}}};
  EXPECT_EQ(find_system_javas(search), (std::vector<fs::path>{jdk17}));
  // Depth 1 stops short of jdk-17/bin, so the scan adds nothing either and the result is empty.
  search = JavaSearch{t / "nojava", {{jvm, 1}}};
  EXPECT_TRUE(find_system_javas(search).empty());

  json choices = list_system_javas(JavaSearch{t / "home", {}});
  EXPECT_EQ(choices.dump(),
            json::array({{{"label", "Java 21 — …/" + t.path().filename().string() + "/home"},
                          {"path", home.string()}}})
                .dump());
}

// The page's list: one entry per runtime however many names reach it, each labelled with its
// version (from the "release" file, else from running it) and the runtime folder's last two
// components; the path stays whole.
TEST(SystemJavas, OneEntryPerRuntimeWithVersionAndShortPath) {
  TempDir t;
  const fs::path jvm = t / "jvm";
  // The script claims 99 while the release file says 17.0.15; the expected label "Java 17" shows
  // that the release file is preferred to running the executable.
  const fs::path debian = fake_java_version(jvm / "java-17-openjdk-amd64/bin/java", "99");
  write_file(jvm / "java-17-openjdk-amd64/release",
             "IMPLEMENTOR=\"Debian\"\nJAVA_VERSION=\"17.0.15\"\n");
  fs::create_directory_symlink("java-17-openjdk-amd64", jvm / "java-1.17.0-openjdk-amd64");
  fs::create_directory_symlink(jvm / "java-17-openjdk-amd64", t / "other");  // a link from outside
  const fs::path old = fake_java_version(jvm / "jdk8/bin/java", "1.8.0_392");
  write_file(jvm / "jdk8/release", "JAVA_VERSION=\"1.8.0_392\"\n");
  const fs::path bare = fake_java_version(jvm / "no-release/bin/java", "21.0.1");
  // With neither a release file nor a readable version the runtime is still listed, its label just
  // carries no number.
  const fs::path mute = fake_java(jvm / "mute/bin/java", "nothing to say");
  // Contents/Home is left out of the label, which names the .jdk folder and its parent.
  const fs::path mac = fake_java_version(t / "mac/temurin-17.jdk/Contents/Home/bin/java", "17.0.9");

  for (const auto& home : {std::optional<fs::path>(), std::optional<fs::path>(t / "other")}) {
    json choices = list_system_javas(JavaSearch{home, {{jvm, 2}, {t / "mac", 4}}});
    std::map<std::string, std::string> label_of;
    for (const auto& c : choices) label_of[c["path"]] = c["label"];
    // The map is keyed by path and would silently merge duplicates, so equal sizes prove that no
    // path was listed twice.
    EXPECT_EQ(label_of.size(), choices.size()) << choices;
    // JAVA_HOME through a link is found first, but the runtime is shown under its own name.
    EXPECT_EQ(label_of, (std::map<std::string, std::string>{
                            {debian.string(), "Java 17 — …/jvm/java-17-openjdk-amd64"},
                            {old.string(), "Java 8 — …/jvm/jdk8"},
                            {bare.string(), "Java 21 — …/jvm/no-release"},
                            {mute.string(), "Java — …/jvm/mute"},
                            {mac.string(), "Java 17 — …/mac/temurin-17.jdk"},
                        }))
        << choices;
  }
}

TEST(SystemJavas, LooksAtTheFirstThirtyEntriesOnly) {
  TempDir t;
  for (int i = 0; i < 40; ++i)
    fake_java_version(t / "jvm" / ("jdk" + std::to_string(i)) / "bin/java", "17");
  std::vector<fs::path> expected;
  int n = 0;
  for (const auto& e : fs::directory_iterator(t / "jvm")) {
    // The counter is compared before it grows, so entries 0 to 29 are taken and the loop ends at
    // the 31st. The search must follow the same listing order for the vectors to match.
    if (n++ == 30) break;
    expected.push_back(e.path() / "bin/java");
  }
  EXPECT_EQ(find_system_javas(JavaSearch{std::nullopt, {{t / "jvm", 2}}}), expected);
}

TEST(SystemJavas, FindsTheMachinesOpenJdk) {
  auto found = find_system_javas(JavaSearch{std::nullopt, {{"/usr/lib/jvm", 2}}});
  // Looks for membership only, since the machine may have other JDKs beside this one.
  EXPECT_NE(std::find(found.begin(), found.end(), kRealJavaPath), found.end());
}

TEST(UsableJava, ChosenThenDownloadedRuntime) {
  TempDir t;
  fs::path j8 = fake_java_version(t / "j8/bin/java", "1.8.0_392");
  fs::path javac = fake_java_version(t / "jdk/bin/javac", "21");
  // Blanks around the chosen path are trimmed before it is used.
  EXPECT_EQ(find_usable_java("  " + kRealJavaPath.string() + " ", t.path()), kRealJavaPath);
  EXPECT_EQ(find_usable_java(j8.string(), t.path()), std::nullopt);
  // This file reports version 21 and is refused all the same, because it is named javac and not
  // java.
  EXPECT_EQ(find_usable_java(javac.string(), t.path()), std::nullopt);
  fs::path runtime = fake_java_version(t / "runtime/temurin-17-x64/jre/bin/java", "17.0.9");
  EXPECT_EQ(find_usable_java(j8.string(), t.path()), runtime);
  EXPECT_EQ(find_usable_java(javac.string(), t.path()), runtime);
  EXPECT_EQ(find_usable_java("", t.path()), runtime);
}

TEST(ForgeJava, HighestScoreWins) {
  TempDir t;
  fs::path j21 = fake_java_version(t / "j21/bin/java", "21.0.1");
  fs::path j11 = fake_java_version(t / "j11/bin/java", "11.0.2");
  fs::path j8 = fake_java_version(t / "j8/bin/java", "1.8.0_392");
  fs::path none;
  JavaSearch nothing{std::nullopt, {}};
  EXPECT_EQ(pick_java_for_forge("", t.path(), nothing), std::nullopt);
  // Unlike find_usable_java, this accepts a Java older than 17 when there is no better candidate.
  EXPECT_EQ(pick_java_for_forge(j11.string(), t.path(), nothing), j11);

  fs::path runtime = fake_java_version(t / "runtime/temurin-17-x64/jre/bin/java", "17.0.9");
  // A chosen Java 21 outranks the downloaded 17, while a chosen Java 8 on the next line loses to
  // it.
  EXPECT_EQ(pick_java_for_forge(j21.string(), t.path(), nothing), j21);
  EXPECT_EQ(pick_java_for_forge(j8.string(), t.path(), nothing), runtime);
  // A chosen Java 17 is taken as it is: the machine's Java 21 is never started to be weighed
  // against it.
  fs::path other17 = fake_java_version(t / "o17/bin/java", "17.0.2");
  // Asking here puts other17's own run before the count is taken; otherwise the first pick below
  // would raise the counter by one.
  EXPECT_EQ(java_major_version(other17), 17u);
  const uint64_t before = java_version_runs();
  EXPECT_EQ(pick_java_for_forge(other17.string(), t.path(), JavaSearch{t / "j21", {}}), other17);
  EXPECT_EQ(pick_java_for_forge(other17.string(), t.path(), nothing), other17);
  EXPECT_EQ(java_version_runs(), before);
}

// The install's Forge step with the downloaded runtime in place starts no Java of the machine;
// without a preferred Java 17 each real file is started once, whatever the names that reach it.
TEST(ForgeJava, OnlyTheJavasWeighedAreStartedEachRealFileOnce) {
  TempDir t;
  fs::path runtime = fake_java_version(t / "runtime/temurin-17-x64/jre/bin/java", "17.0.9");
  fs::path machine = fake_java_version(t / "jvm/java-21/bin/java", "21");
  fs::create_directory_symlink(t / "jvm/java-21", t / "jvm/default-java");
  fake_java_version(t / "jvm/java-11/bin/java", "11");
  const JavaSearch search{t / "jvm/java-11", {{t / "jvm", 2}}};
  // This search removes repeated paths but not links, so java-21 and default-java both appear,
  // while java-11, reached by JAVA_HOME and by the scan, appears once.
  ASSERT_EQ(find_system_javas(search).size(), 3u);  // Java 11, and Java 21 by two names

  uint64_t before = java_version_runs();
  EXPECT_EQ(pick_java_for_forge("", t.path(), search), runtime);
  EXPECT_EQ(java_version_runs() - before, 1u) << "the runtime alone";

  // Without the downloaded 17 the pick has to weigh the machine's Javas, none of which has been
  // started so far.
  fs::remove_all(t / "runtime");
  before = java_version_runs();
  const std::optional<fs::path> picked = pick_java_for_forge("", t.path(), search);
  ASSERT_TRUE(picked);
  // Either name of Java 21 may be returned, so both sides are resolved to the real file first.
  EXPECT_EQ(fs::canonical(*picked), fs::canonical(machine));
  EXPECT_EQ(java_version_runs() - before, 2u) << "Java 11, and Java 21 once for both its names";
}

TEST(ForgeJava, JavawRunsAsItsJavaSibling) {
  TempDir t;
  // The two scripts report different versions, so the 21 expected below can only come from running
  // java.exe in place of javaw.exe.
  fs::path javaw = fake_java_version(t / "w/bin/javaw.exe", "8");
  fs::path java = fake_java_version(t / "w/bin/java.exe", "21");
  EXPECT_EQ(console_java_path(javaw), java);
  // With no java.exe beside it the path comes back unchanged.
  EXPECT_EQ(console_java_path(t / "x/bin/javaw.exe"), t / "x/bin/javaw.exe");
  EXPECT_EQ(java_major_version(javaw), 21u);
  EXPECT_EQ(pick_java_for_forge(javaw.string(), t.path(), JavaSearch{std::nullopt, {}}), java);
}

}  // namespace
}  // namespace veltrin
