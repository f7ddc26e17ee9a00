// The small table of values that differ between the platform the launcher was designed for
// (macOS) and the one it is built for here (Linux). Rule logic takes a `PlatformValues` so tests
// can run it with both; everything else uses `host_platform()`, which the build selects.
// Constant data; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace veltrin {

// A native-library classifier tag and the architecture ("x64", "arm64") it is unpacked for. A
// file name is decided by the first tag of the list it contains, so longer tags come first.
struct NativesTag {
  std::string_view tag;
  std::string_view arch;
};

// A folder searched for Java executables to `depth` (depth n reaches <dir>/<n-1 folders>/bin/java).
// With `below_home` the folder is relative to HOME and skipped when HOME is unusable.
struct JavaSearchRootSpec {
  std::filesystem::path dir;
  bool below_home;
  uint8_t depth;
};

enum class MemoryProbe {
  kSysctl,   // "/usr/sbin/sysctl -n hw.memsize", its output parsed as a byte count
  kSysconf,  // sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE)
};

// How the architecture of the Java executable is read from its first bytes.
enum class ExecutableFormat {
  kMachO,  // thin 64-bit ARM Mach-O is "arm64"; anything else "x64"
  kElf,    // ELF with `e_machine` 0xB7 (AArch64) is "arm64"; anything else "x64"
};

struct PlatformValues {
  std::string_view name;                      // "macos", "linux"
  std::string_view library_os_name;           // the "os" "name" that game library rules match
  std::vector<NativesTag> natives_tags;       // in match order
  ExecutableFormat executable_format;         // of the Java executable, for its architecture
  std::string_view adoptium_os;               // the Adoptium API's "os" query value
  std::filesystem::path java_runtime_layout;  // java below a runtime folder's entry
  std::vector<JavaSearchRootSpec> java_search_roots;  // searched after JAVA_HOME, in order
  std::string_view opener_default;  // the production value of the built-in setting `opener`
  MemoryProbe memory_probe;
};

const PlatformValues& macos_platform();
const PlatformValues& linux_platform();
// The values of the platform this build runs on.
const PlatformValues& host_platform();

}  // namespace veltrin
