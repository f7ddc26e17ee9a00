// Java discovery and choice: reads the major version of a Java executable, decides which Java the
// game may use, finds the runtime the launcher downloads below the game root, lists the Java
// runtimes installed on the machine and picks the Java for the Forge installer.
//
// Nothing here reports errors: what cannot be read or run yields no candidate or the version 0.
// `java -version` runs at most once per executable file (its path with links resolved, and its
// identity: device, inode, size, modification time) in a process; later asks reuse the answer,
// but for a repair's (`FileCheck::kContent`), which runs it afresh: a file rewritten in place
// with its size and time kept looks the same to that identity.
// Every function may be called from any thread; concurrent asks for one executable wait for a
// single run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "provision/version_document.h"

namespace veltrin {

namespace fs = std::filesystem;

// The major version in the output of `java -version` (standard output then standard error):
// the text between the quotes after `version "`, "1." dropped, up to the first "." or "_".
// 0 when no version can be read.
uint32_t parse_java_version_output(std::string_view text);

// Runs `console_java_path(java) -version` (once per path and file identity, or afresh for
// `FileCheck::kContent`, whose answer is then remembered) and parses it.
uint32_t java_major_version(const fs::path& java, FileCheck check = FileCheck::kPresence);
bool is_java_17_or_newer(const fs::path& java, FileCheck check = FileCheck::kPresence);

// How many times the version check has started a Java process in this process (for tests).
uint64_t java_version_runs();

// "javaw.exe" whose sibling "java.exe" is a regular file gives that sibling; else unchanged.
fs::path console_java_path(const fs::path& java);

// <game root>/runtime/temurin-17-x64
fs::path temurin_runtime_dir(const fs::path& game_root);

// The first entry E of the downloaded runtime folder, in listing order, whose java executable
// (E plus the platform's runtime layout) is a regular file; else <runtime>/missing/bin/java.
fs::path locate_java_in_runtime(const fs::path& game_root);
fs::path locate_java_in_runtime(const fs::path& game_root, const fs::path& runtime_layout);

// The Java the game may use: the chosen path (trimmed, accepted by the Java path check, a regular
// file of version 17 or newer), else the downloaded runtime's when it is 17 or newer, else none.
// Versions are judged as `check` says (`java_major_version`).
std::optional<fs::path> find_usable_java(std::string_view chosen_java_path,
                                         const fs::path& game_root,
                                         FileCheck check = FileCheck::kPresence);

// Where the machine's Java runtimes are looked for: JAVA_HOME's "bin/java" first, then each root
// searched to its depth (a depth of n reaches <root>/<n-1 folders>/bin/java).
struct JavaSearchRoot {
  fs::path dir;
  uint8_t depth;
};
struct JavaSearch {
  std::optional<fs::path> java_home;
  std::vector<JavaSearchRoot> roots;
};

// From the environment (JAVA_HOME, HOME) and the platform's search roots.
JavaSearch default_java_search();

// Java executables found, in search order, each path listed once (compared without resolving
// links). At most the first 30 entries of a folder are looked at.
std::vector<fs::path> find_system_javas(const JavaSearch& search);

// A path as UTF-8 text for the page: every invalid sequence becomes U+FFFD (one per maximal
// invalid subpart).
std::string path_text(const fs::path& path);

// One runtime for the page: {"label": "Java 17 — …/jvm/java-17-openjdk-amd64", "path": the
// executable}. The version is the one the runtime's "release" file states, else what the
// executable reports (run at most once, see above); the label's path is the runtime folder's
// last two components.
json java_choice(const fs::path& java);

// The found runtimes as `java_choice` objects, in a JSON array, one per runtime: paths that
// resolve to the same executable are listed once, under a name that reaches it without a link
// in its folders when one was found.
json list_system_javas();
json list_system_javas(const JavaSearch& search);

// The Java for the Forge installer: the preferred path (the chosen Java, else the downloaded
// runtime, the pack's, the machine's first) when it is 17 or newer, and only then is no other
// Java started; else the best-scoring regular file among it, the machine's runtimes and the
// downloaded runtime (17 and newer first, then the higher version).
std::optional<fs::path> pick_java_for_forge(std::string_view chosen_java_path,
                                            const fs::path& game_root);
std::optional<fs::path> pick_java_for_forge(std::string_view chosen_java_path,
                                            const fs::path& game_root, const JavaSearch& search);

}  // namespace veltrin
