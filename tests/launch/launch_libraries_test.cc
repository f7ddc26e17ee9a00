/*
 * Checks how a profile's "libraries" list turns into a class path and a list of natives jars. The
 * first tests pin the rules one by one: a library's path from its download entry or Maven name,
 * the architecture from a Java executable's header, the tags in natives file names, and which
 * entries the game jar filter drops. The last two run plan_libraries over jars in a temporary
 * folder, where those rules meet. The platform is passed as an argument, so one run covers both
 * the Linux and the macOS rules.
 */
#include "launch/launch_libraries.h"

#include <gtest/gtest.h>

#include "provision/library_path.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A name is split at the first "@" into coordinates and extension, then the coordinates at ":"
// into group, artifact, version and classifier. Dots become slashes in the group alone. For
// "a.b:c:1.0:cls:more@zip" the fifth piece is dropped, giving a/b/c/1.0/c-1.0-cls.zip. An empty
// classifier counts as none, while an empty extension is kept, so that file name ends in a dot.
// Fewer than three coordinates give no path.
TEST(LibraryPath, MavenNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"org.ow2.asm:asm:9.5", "org/ow2/asm/asm/9.5/asm-9.5.jar"},
      {"org.lwjgl:lwjgl:3.3.1:natives-macos-arm64",
       "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-macos-arm64.jar"},
      {"a.b:c:1.0@pom", "a/b/c/1.0/c-1.0.pom"},
      {"a.b:c:1.0::x", "a/b/c/1.0/c-1.0.jar"},
      {"a.b:c:1.0:cls:more@zip", "a/b/c/1.0/c-1.0-cls.zip"},
      {"a.b:c:1.0@", "a/b/c/1.0/c-1.0."},
      {"a:b:c@x@y", "a/b/c/b-c.x@y"},
      {"a.b:c", nullptr},
      {"a.b@c:d:e", nullptr},  // the "@" comes first, leaving one piece
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    std::optional<std::string> got = maven_relative_path(name);
    // A null path in the table means that the name must be refused.
    if (path == nullptr) {
      EXPECT_FALSE(got);
    } else {
      // value_or turns an unexpected refusal into a readable mismatch, where dereferencing an
      // empty optional would be undefined.
      EXPECT_EQ(got.value_or("(none)"), path);
    }
  }
}

// An artifact path that is empty or not a string falls back to the name, but one that is refused
// does not: "../../etc/x.jar" gives no path although "x:y:1" beside it is valid. Backslashes
// become slashes, and empty and "." pieces vanish, so "a//./b.jar" is a/b.jar. A leading slash or
// a ".." piece refuses the path, also when it was built from a name, as with "x:..:..".
TEST(LibraryPath, ArtifactPathFirstAndTheRelativePathRule) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"downloads":{"artifact":{"path":"a\\b\\c.jar"}},"name":"x:y:z"})", "a/b/c.jar"},
      {R"({"downloads":{"artifact":{"path":""}},"name":"x:y:1"})", "x/y/1/y-1.jar"},
      {R"({"downloads":{"artifact":{"path":7}},"name":"x:y:1"})", "x/y/1/y-1.jar"},
      {R"({"downloads":{"artifact":{"path":"a//./b.jar"}}})", "a/b.jar"},
      {R"({"name":"x:y:1"})", "x/y/1/y-1.jar"},
      // Refused by the rule, never joined below "libraries":
      {R"({"downloads":{"artifact":{"path":"../../etc/x.jar"}},"name":"x:y:1"})", nullptr},
      {R"({"downloads":{"artifact":{"path":"/abs/x.jar"}}})", nullptr},
      {R"({"name":"x:..:.."})", nullptr},
      {R"({"name":"x:y"})", nullptr},
      {R"({"name":5})", nullptr},
      {R"({})", nullptr},
      {R"("x:y:1")", nullptr},
  };
  for (const auto& [lib, path] : cases) {
    SCOPED_TRACE(lib);
    std::optional<std::string> got = library_relative_path(json::parse(lib));
    if (path == nullptr) {
      // The streamed message is evaluated only when the check fails, which is when got holds a
      // value, so *got is not reached for an empty result.
      EXPECT_FALSE(got) << *got;
    } else {
      EXPECT_EQ(got.value_or("(none)"), path);
    }
  }
}

// Takes ints so that values above 0x7F can be listed without a narrowing error, and appends them
// singly so that zero bytes stay in the string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Builds a 64-byte header: 8 bytes of identification, zeros up to offset 18, the two e_machine
// bytes, then 44 zeros. `data` is the byte order mark, 1 for little-endian and 2 for big-endian.
// The machine bytes are written in the order given, so the caller must arrange them to suit
// `data`.
std::string elf(int data, int machine_lo, int machine_hi) {
  std::string h = bytes({0x7f, 'E', 'L', 'F', 2, data, 1, 0});
  h.resize(18, '\0');
  return h + bytes({machine_lo, machine_hi}) + std::string(44, '\0');
}

// Each platform reads its own executable format, so an ELF header means nothing to the macOS rules
// and a Mach-O header nothing to the Linux ones. Whatever is not recognised as arm64 comes out as
// "x64".
TEST(LaunchLibraries, ArchitectureFromTheExecutableHeader) {
  const std::string macho_arm = bytes({0xCF, 0xFA, 0xED, 0xFE, 0x0C, 0x00, 0x00, 0x01});
  // Differs from the arm64 header in the first byte alone, which makes it the 32-bit magic; the
  // CPU type that follows must not be enough.
  const std::string macho_arm32 = bytes({0xCE, 0xFA, 0xED, 0xFE, 0x0C, 0x00, 0x00, 0x01});
  const std::string macho_x64 = bytes({0xCF, 0xFA, 0xED, 0xFE, 0x07, 0x00, 0x00, 0x01});
  // A universal file starts with a big-endian magic and a count of architectures, here 2, so it
  // has no single CPU type at offset 4.
  const std::string universal = bytes({0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x02});
  struct Case {
    const char* name;
    std::string head;
    const char* on_linux;
    const char* on_macos;
  };
  // AArch64 is machine 183, or 0xB7. Bytes B7 00 marked big-endian read as 0xB700, which is
  // another machine, hence "x64". Cutting the ELF header to 19 bytes leaves half of e_machine, and
  // cutting the Mach-O one to 7 leaves three bytes of its CPU type; both must fall back without
  // reading past the end.
  const Case cases[] = {
      {"ELF little-endian AArch64", elf(1, 0xB7, 0x00), "arm64", "x64"},
      {"ELF little-endian x86-64", elf(1, 0x3E, 0x00), "x64", "x64"},
      {"ELF big-endian AArch64", elf(2, 0x00, 0xB7), "arm64", "x64"},
      {"ELF big-endian, bytes read the wrong way", elf(2, 0xB7, 0x00), "x64", "x64"},
      {"ELF cut before e_machine", elf(1, 0xB7, 0x00).substr(0, 19), "x64", "x64"},
      {"Mach-O arm64", macho_arm, "x64", "arm64"},
      {"Mach-O 32-bit magic, arm64 type", macho_arm32, "x64", "arm64"},
      {"Mach-O x86-64", macho_x64, "x64", "x64"},
      {"universal", universal, "x64", "x64"},
      {"short", macho_arm.substr(0, 7), "x64", "x64"},
      {"empty", "", "x64", "x64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(architecture_from_header(c.head, linux_platform()), c.on_linux);
    EXPECT_EQ(architecture_from_header(c.head, macos_platform()), c.on_macos);
  }
  TempDir t;
  write_file(t / "java", elf(1, 0xB7, 0x00));
  EXPECT_EQ(java_architecture(t / "java", linux_platform()), "arm64");
  // With no header to read, the answer is the same fallback as for an unknown one, not an error.
  EXPECT_EQ(java_architecture(t / "missing", linux_platform()), "x64");
  EXPECT_EQ(java_architecture(t.path(), linux_platform()), "x64");  // a folder
}

// "natives-macos-arm64" also contains "natives-macos", so the longer tag has to be tried before
// the shorter, or the arm64 jar would pass for an x64 one. A file name without a tag of the
// current platform is wanted on both architectures, even when it names another system; leaving out
// foreign systems is the work of the profile's rules.
TEST(LaunchLibraries, NativesTagsDecideByTheFirstTagFound) {
  struct Case {
    const char* file;
    const PlatformValues* platform;
    bool x64, arm64;
  };
  const Case cases[] = {
      {"lwjgl-3.3.1-natives-macos-arm64.jar", &macos_platform(), false, true},
      {"lwjgl-3.3.1-natives-osx-arm64.jar", &macos_platform(), false, true},
      {"lwjgl-3.3.1-natives-macos.jar", &macos_platform(), true, false},
      {"lwjgl-3.3.1-natives-osx.jar", &macos_platform(), true, false},
      {"jinput-platform-2.0.5-natives-windows.jar", &macos_platform(), true, true},
      {"lwjgl-3.3.1-natives-linux-arm64.jar", &linux_platform(), false, true},
      {"lwjgl-3.3.1-natives-linux.jar", &linux_platform(), true, false},
      {"lwjgl-3.3.1-natives-macos-arm64.jar", &linux_platform(), true, true},
      {"text2speech-1.17.9-natives.jar", &linux_platform(), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " on " + std::string(c.platform->name));
    EXPECT_EQ(natives_jar_wanted(c.file, "x64", *c.platform), c.x64);
    EXPECT_EQ(natives_jar_wanted(c.file, "arm64", *c.platform), c.arm64);
  }
}

// The result is the last piece of the entry's path, without its folders. It must end in .so,
// .dylib or .dll, in lower case, with something before the ending: "lib/.so" has nothing there,
// and "lib.so/" names a folder.
TEST(LaunchLibraries, NativeLibraryEntryNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"linux/x64/org/lwjgl/liblwjgl.so", "liblwjgl.so"},
      {"macos/arm64/org/lwjgl/liblwjgl.dylib", "liblwjgl.dylib"},
      {"windows/lwjgl.dll", "lwjgl.dll"},
      {"liblwjgl.so", "liblwjgl.so"},
      {"macos/arm64/org/lwjgl/liblwjgl.dylib.sha1", nullptr},
      {"liblwjgl.SO", nullptr},
      {"lib/.so", nullptr},
      {"lib.so/", nullptr},
      {"org/lwjgl/Foo.class", nullptr},
      {"META-INF/MANIFEST.MF", nullptr},
      {"lib.so.1", nullptr},
  };
  for (const auto& [entry, name] : cases) {
    SCOPED_TRACE(entry);
    std::optional<std::string> got = native_library_name(entry);
    if (name == nullptr) {
      EXPECT_FALSE(got);
    } else {
      EXPECT_EQ(got.value_or("(none)"), name);
    }
  }
}

// An entry is dropped when its file name equals the game jar's or when it lies in
// versions/<version>, with either kind of slash. Both comparisons take whole pieces, so
// versions/1.20.10 and x1.20.1.jar are kept for version 1.20.1.
TEST(LaunchLibraries, KeepClasspathEntry) {
  const std::pair<const char*, bool> cases[] = {
      {"/g/libraries/a/1.20.1.jar", false},
      {"1.20.1.jar", false},
      {"C:\\g\\libraries\\x\\1.20.1.jar", false},
      {"/g/versions/1.20.1/anything.jar", false},
      {"C:\\g\\versions\\1.20.1\\x.jar", false},
      {"/g/libraries/net/minecraft/client/1.20.1/client-1.20.1.jar", true},
      {"/g/versions/1.20.10/x.jar", true},
      {"/g/libraries/a/1.20.1.client.jar", true},
      {"/g/libraries/a/x1.20.1.jar", true},
  };
  for (const auto& [entry, keep] : cases) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(keep_classpath_entry("1.20.1.jar", "1.20.1", entry), keep);
  }
}

TEST(LaunchLibraries, PlanKeepsOrderFiltersTheGameJarsAndPicksNatives) {
  TempDir t;
  fs::path root = t.path();
  // Creates the jar and returns its full path. Calls below whose result is not kept make jars that
  // the plan must leave out even though they exist on disk.
  auto lib = [&](const std::string& rel) {
    write_file(root / "libraries" / rel, "jar");
    return (root / "libraries" / rel).string();
  };
  const std::string asm_jar = lib("org/ow2/asm/asm/9.5/asm-9.5.jar");
  const std::string x64 = lib("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar");
  const std::string arm = lib("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux-arm64.jar");
  // "natives" stands in a folder of this path and not in the file name. The jar still counts as a
  // natives jar, and having no tag it is picked for both architectures.
  const std::string any = lib("com/x/natives/1/plain-1.jar");
  const std::string client = lib("net/x/1.20.1.client.jar");
  const std::string universal = lib("net/x/1.20.1-universal.jar");
  lib("net/x/1.20.1.jar");
  lib("net/x/1.20.1.mappings.jar");
  lib("versions/1.20.1/extra.jar");
  lib("mac/lwjgl-natives-macos.jar");
  const std::string forge = lib("net/minecraftforge/forge/47.4.13/forge-47.4.13.jar");
  // Besides the filtered game jars, the list holds an entry whose rule allows macOS alone, one
  // with no file on disk, and two without usable data. The "../libraries" entry leads to the real
  // asm jar, so accepting it would show as a second asm entry.
  json profile = json::parse(R"({"libraries":[
      {"name":"org.ow2.asm:asm:9.5"},
      {"downloads":{"artifact":{"path":"org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar"}}},
      {"name":"org.lwjgl:lwjgl:3.3.1:natives-linux-arm64"},
      {"downloads":{"artifact":{"path":"com/x/natives/1/plain-1.jar"}}},
      {"downloads":{"artifact":{"path":"mac/lwjgl-natives-macos.jar"}},
       "rules":[{"action":"allow","os":{"name":"osx"}}]},
      {"name":"org.missing:gone:1"},
      {"downloads":{"artifact":{"path":"net/x/1.20.1.jar"}}},
      {"downloads":{"artifact":{"path":"net/x/1.20.1.mappings.jar"}}},
      {"downloads":{"artifact":{"path":"net/x/1.20.1.client.jar"}}},
      {"downloads":{"artifact":{"path":"net/x/1.20.1-universal.jar"}}},
      {"downloads":{"artifact":{"path":"versions/1.20.1/extra.jar"}}},
      {"downloads":{"artifact":{"path":"../libraries/org/ow2/asm/asm/9.5/asm-9.5.jar"}}},
      "not an object", {},
      {"name":"net.minecraftforge:forge:47.4.13"}]})");

  LibraryPlan on_x64 = plan_libraries(profile, root, "1.20.1", "x64", linux_platform());
  // Natives jars of both architectures belong here, in the order of the profile; the architecture
  // affects natives_jars alone.
  const std::vector<std::string> classpath{asm_jar, x64, arm, any, client, universal, forge};
  EXPECT_EQ(on_x64.classpath, classpath);
  EXPECT_EQ(on_x64.natives_jars, (std::vector<fs::path>{x64, any}));
  EXPECT_EQ(join_classpath(on_x64.classpath), asm_jar + ":" + x64 + ":" + arm + ":" + any + ":" +
                                                  client + ":" + universal + ":" + forge);

  LibraryPlan on_arm = plan_libraries(profile, root, "1.20.1", "arm64", linux_platform());
  EXPECT_EQ(on_arm.classpath, classpath);
  EXPECT_EQ(on_arm.natives_jars, (std::vector<fs::path>{arm, any}));

  // A "libraries" value that is not an array gives an empty plan, and joining that gives an empty
  // string without a separator.
  LibraryPlan none =
      plan_libraries(json::parse(R"({"libraries":"x"})"), root, "1.20.1", "x64", linux_platform());
  EXPECT_TRUE(none.classpath.empty());
  EXPECT_TRUE(none.natives_jars.empty());
  EXPECT_EQ(join_classpath(none.classpath), "");
}

TEST(LaunchLibraries, MacosJarsOfBothArchitecturesStayOnTheClassPath) {
  TempDir t;
  for (const char* f : {"lwjgl-3.3.1-natives-macos.jar", "lwjgl-3.3.1-natives-macos-arm64.jar"}) {
    write_file(t / "libraries/org/lwjgl/lwjgl/3.3.1" / f, "jar");
  }
  json profile = json::parse(R"({"libraries":[
      {"name":"org.lwjgl:lwjgl:3.3.1:natives-macos"},
      {"name":"org.lwjgl:lwjgl:3.3.1:natives-macos-arm64"}]})");
  LibraryPlan plan = plan_libraries(profile, t.path(), "1.20.1", "arm64", macos_platform());
  // Stops the test here on a wrong count, since the next line reads the first element.
  ASSERT_EQ(plan.natives_jars.size(), 1u);
  EXPECT_EQ(plan.natives_jars[0].filename(), "lwjgl-3.3.1-natives-macos-arm64.jar");
  EXPECT_EQ(plan.classpath.size(), 2u);
  // The architecture is part of the folder name, so x64 and arm64 natives of one version do not
  // mix.
  EXPECT_EQ(natives_folder("/g", "1.20.1-forge-47.4.13", "arm64"),
            fs::path("/g/natives/1.20.1-forge-47.4.13-arm64"));
}

}  // namespace
}  // namespace veltrin
