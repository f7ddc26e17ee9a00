/*
 * Checks is_game_ready against packs laid out as real files in temporary folders. The table test
 * and the hostile-version test go through judge, which writes a Disk out, asks once and returns
 * the four answers as Flags. The last two tests keep one context and change single files under it
 * between calls, so each answer has to follow the disk as it is now. They start from a helper that
 * leaves out the game's version files, which each test then writes itself.
 */
#include "play/readiness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <utility>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// One pack on disk: the configured version 0.14 build 4 against what the instance holds.
struct Disk {
  // Brings the client jar as well, so false takes away both version documents and the jar
  // together.
  bool forge_profile;  // and the game's version document under it
  bool java;
  const char* meta;  // "pack-meta.json", nullptr: none
  // Empty files named 0.jar, 1.jar and so on. The table puts the limit between 9, which is too
  // few, and 10, which is enough.
  int jars;
};

// The field order is the order of the braces in the table's last column. The defaulted comparison
// covers all four, so a single EXPECT_EQ judges a whole row.
struct Flags {
  bool ready, checking, update, downgrade;
  bool operator==(const Flags&) const = default;
};

// Each call has its own TempDir, so no row sees another row's files. The two version parameters
// change the context and the paths under "versions", but not the text of d.meta.
Flags judge(const Disk& d, bool known, const std::string& minecraft = "1.20.1",
            const std::string& forge = "47.4.13") {
  TempDir t;
  PackContext ctx;
  ctx.version = "0.14";
  ctx.build = 4;
  ctx.minecraft_version = minecraft;
  ctx.forge_version = forge;
  ctx.game_root = t / "minecraft";
  ctx.instance_dir = t / "instances/tfg";
  if (d.forge_profile) {
    // Where the id, joined as text, points: outside "versions" or split into folders when the
    // versions are hostile.
    const std::string id = minecraft + "-forge-" + forge;
    // With minecraft "a/b" the id is "a/b-forge-47.4.13", so the document lands in
    // versions/a/b-forge-47.4.13/a/b-forge-47.4.13.json, the place a plain join would look.
    write_file(ctx.game_root / "versions" / id / (id + ".json"), json{{"id", id}}.dump());
    write_file(ctx.game_root / "versions" / minecraft / (minecraft + ".json"),
               json{{"id", minecraft}}.dump());
    // The document above lists no downloads, so no size is stated for these three bytes to match.
    write_file(ctx.game_root / "versions" / minecraft / (minecraft + ".jar"), "jar");
  }
  if (d.java) {
    fs::path java = ctx.game_root / "runtime/temurin-17-x64/jre/bin/java";
    // The version line goes to stderr because that is where a real "java -version" prints it; the
    // mode set next makes the script executable.
    write_file(java, "#!/bin/sh\necho 'openjdk version \"17.0.9\"' >&2\n");
    ::chmod(java.c_str(), 0755);
  }
  // No file at all and a file that cannot be parsed are separate cases: nullptr writes nothing,
  // while "{broken" is written as it stands.
  if (d.meta != nullptr) write_file(ctx.instance_dir / "pack-meta.json", d.meta);
  for (int i = 0; i < d.jars; ++i)
    write_file(ctx.instance_dir / "mods" / (std::to_string(i) + ".jar"), "");
  // With no jars the loop writes nothing, so this is what makes the folder exist in that case.
  fs::create_directories(ctx.instance_dir / "mods");
  PackReadiness r = is_game_ready(ctx, known);
  return {r.ready, r.checking, r.update, r.downgrade};
}

// The strings below are judged against version 0.14 build 4 from judge. This one matches and also
// records the game and Forge versions, which the other three leave out.
constexpr const char* kCurrent =
    R"({"installed_version":"0.14","build":4,"layout":"5","minecraft":"1.20.1","forge":"47.4.13"})";
constexpr const char* kOldLayout = R"({"installed_version":"0.14","build":4,"layout":"4"})";
// Build 3 against the configured 4: an update when the feed is known, but ready and still checking
// when it is not.
constexpr const char* kOlder = R"({"installed_version":"0.14","build":3,"layout":"5"})";
constexpr const char* kNewer = R"({"installed_version":"0.14","build":5,"layout":"5"})";

TEST(Readiness, FullyCurrentInstalledLookingAndOrder) {
  // Across the rows, update appears only with a known feed, while downgrade appears for a newer
  // build either way. Missing Java clears ready and checking but leaves update and downgrade
  // standing.
  struct Case {
    const char* what;
    Disk disk;
    bool known;
    Flags want;
  } cases[] = {
      {"nothing on disk", {false, false, nullptr, 0}, true, {false, false, false, false}},
      {"nothing on disk, feed unknown",
       {false, false, nullptr, 0},
       false,
       {false, false, false, false}},
      {"fully current", {true, true, kCurrent, 12}, true, {true, false, false, false}},
      {"fully current, feed unknown",
       {true, true, kCurrent, 12},
       false,
       {true, false, false, false}},
      {"old layout, feed unknown", {true, true, kOldLayout, 12}, false, {true, true, false, false}},
      {"old layout, feed known", {true, true, kOldLayout, 12}, true, {false, false, false, false}},
      {"older build, feed known", {true, true, kOlder, 12}, true, {false, false, true, false}},
      {"older build, feed unknown", {true, true, kOlder, 12}, false, {true, true, false, false}},
      {"newer build, feed known", {true, true, kNewer, 12}, true, {true, false, false, true}},
      {"newer build, feed unknown", {true, true, kNewer, 12}, false, {true, true, false, true}},
      {"no Java", {true, false, kCurrent, 12}, true, {false, false, false, false}},
      {"no Java, older", {true, false, kOlder, 12}, true, {false, false, true, false}},
      {"no Java, newer", {true, false, kNewer, 12}, false, {false, false, false, true}},
      {"no Forge profile", {false, true, kOldLayout, 12}, false, {false, false, false, false}},
      {"nine jars", {true, true, kOldLayout, 9}, false, {false, false, false, false}},
      {"ten jars", {true, true, kOldLayout, 10}, false, {true, true, false, false}},
      {"nine jars, current meta", {true, true, kCurrent, 9}, true, {false, false, false, false}},
      {"unreadable meta", {true, true, "{broken", 12}, false, {false, false, false, false}},
      {"blank installed version",
       {true, true, R"({"installed_version":"  ","build":4})", 12},
       false,
       {false, false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.disk, c.known), c.want) << c.what;
}

// Versions the launch refuses to build a path from name no Forge profile here either, even with
// a file at the place their joined id points to.
TEST(Readiness, VersionsThatAreNotPlainNamesNeverCountAsInstalled) {
  const Disk complete{true, true, kCurrent, 12};
  // Proves the same disk is ready under plain versions. Without it the loop could pass because of
  // some unrelated gap in the layout.
  ASSERT_EQ(judge(complete, true), (Flags{true, false, false, false}));
  for (const char* hostile : {"../x", "a/b", "", "..", "."}) {
    EXPECT_EQ(judge(complete, true, hostile, "47.4.13"), (Flags{false, false, false, false}))
        << "game version \"" << hostile << '"';
    // Asked with the feed unknown, the setting in which the table lets even an outdated pack be
    // ready, so that leniency must not let a hostile version through.
    EXPECT_EQ(judge(complete, false, "1.20.1", hostile), (Flags{false, false, false, false}))
        << "Forge version \"" << hostile << '"';
  }
}

// A current pack of game 1.20.1 with Forge 47.4.13 and Java 17 below `t`, all but the game's
// version files.
PackContext current_pack_but_the_game_version(const TempDir& t) {
  PackContext ctx;
  ctx.version = "0.14";
  ctx.build = 4;
  ctx.minecraft_version = "1.20.1";
  ctx.forge_version = "47.4.13";
  ctx.game_root = t / "minecraft";
  ctx.instance_dir = t / "instances/tfg";
  const std::string forge = "1.20.1-forge-47.4.13";
  write_file(ctx.game_root / "versions" / forge / (forge + ".json"), json{{"id", forge}}.dump());
  const fs::path java = ctx.game_root / "runtime/temurin-17-x64/jre/bin/java";
  write_file(java, "#!/bin/sh\necho 'openjdk version \"17.0.9\"' >&2\n");
  ::chmod(java.c_str(), 0755);
  write_file(ctx.instance_dir / "pack-meta.json", kCurrent);
  for (int i = 0; i < 12; ++i)
    write_file(ctx.instance_dir / "mods" / (std::to_string(i) + ".jar"), "");
  // The context only names paths below `t`, so the caller has to keep its TempDir alive for as
  // long as it judges the pack.
  return ctx;
}

// The game's version document counts only when it reads as the game version's: an emptied one
// or another version's leaves the pack not ready, so a play fetches it again.
TEST(Readiness, AVersionDocumentOfAnotherIdIsNoInstalledGame) {
  TempDir t;
  const PackContext ctx = current_pack_but_the_game_version(t);
  // The jar is in place from the start, which leaves the document as the only thing that can make
  // the pack not ready.
  write_file(ctx.game_root / "versions/1.20.1/1.20.1.jar", "jar");
  const fs::path version = ctx.game_root / "versions/1.20.1/1.20.1.json";
  // In order: no text, a valid document with another id, the right id in JSON that lacks its
  // closing brace, and valid JSON that is no object.
  for (const std::string& text : {std::string(), std::string(R"({"id":"1.19"})"),
                                  std::string(R"({"id":"1.20.1")"), std::string("[]")}) {
    write_file(version, text);
    EXPECT_FALSE(is_game_ready(ctx, true).ready) << text;
  }
  // The same context turns ready once the document is right, so the refusals above came from its
  // text and did not stick.
  write_file(version, R"({"id":"1.20.1"})");
  EXPECT_TRUE(is_game_ready(ctx, true).ready);
}

// The client jar and the libraries the game's version document lists count by presence and
// size: one missing, of another size, or a folder, leaves the pack not ready.
TEST(Readiness, TheClientJarAndLibrariesCountByPresenceAndSize) {
  TempDir t;
  const PackContext ctx = current_pack_but_the_game_version(t);
  const json library = {{"name", "org.example:lib:1.0"},
                        {"downloads",
                         {{"artifact",
                           {{"path", "org/example/lib/1.0/lib-1.0.jar"},
                            {"url", "https://libraries.example/lib-1.0.jar"},
                            {"sha1", std::string(40, 'a')},
                            {"size", 5}}}}}};
  // The digests are one letter repeated forty times, not those of the bytes laid out below. The
  // pack is still expected to be ready, so this check must not hash content. The sizes do match: 3
  // for "jar" and 5 for "12345".
  write_file(ctx.game_root / "versions/1.20.1/1.20.1.json",
             json{{"id", "1.20.1"},
                  {"downloads",
                   {{"client",
                     {{"url", "https://client.example/c.jar"},
                      {"sha1", std::string(40, 'c')},
                      {"size", 3}}}}},
                  {"libraries", json::array({library})}}
                 .dump());
  const fs::path jar = ctx.game_root / "versions/1.20.1/1.20.1.jar";
  const fs::path lib = ctx.game_root / "libraries/org/example/lib/1.0/lib-1.0.jar";
  // Restores both files before each damage. It needs remove_all because the last damage leaves a
  // folder where the library belongs, and remove_all also accepts a path that is already gone.
  const auto lay_out = [&] {
    fs::remove_all(jar);
    fs::remove_all(lib);
    write_file(jar, "jar");
    write_file(lib, "12345");
  };
  lay_out();
  ASSERT_TRUE(is_game_ready(ctx, true).ready);
  // The resized files are one byte off: "jar!" has 4 bytes against 3, "1234" has 4 against 5. The
  // lambdas hold references to the paths above, so they may only run within this test.
  const std::pair<const char*, std::function<void()>> damage[] = {
      {"jar removed", [&] { fs::remove(jar); }},
      {"jar of another size", [&] { write_file(jar, "jar!"); }},
      {"library removed", [&] { fs::remove(lib); }},
      {"library of another size", [&] { write_file(lib, "1234"); }},
      {"a folder for the library",
       [&] {
         // The file has to go first, since create_directories cannot make a folder where a regular
         // file stands.
         fs::remove(lib);
         fs::create_directories(lib);
       }},
  };
  for (const auto& [what, make] : damage) {
    // Laying out afresh keeps each damage alone, so a failure points to the one named by `what`.
    lay_out();
    make();
    EXPECT_FALSE(is_game_ready(ctx, true).ready) << what;
  }
}

}  // namespace
}  // namespace veltrin
