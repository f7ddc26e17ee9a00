/*
 * Keeps one constant table per platform, built on the first call and returned by reference.
 * Function-local statics are initialised once even when threads race, and the references stay
 * valid until the program exits. The host's table is chosen at compile time, but both can be
 * called in any build.
 */
#include "platform/platform_values.h"

namespace veltrin {

const PlatformValues& macos_platform() {
  // The arm64 tags stand first because "natives-macos-arm64" also contains "natives-macos"; the
  // other way round, an arm64 library would be matched as x64.
  static const PlatformValues values{
      .name = "macos",
      .library_os_name = "osx",
      .natives_tags = {{"natives-macos-arm64", "arm64"},
                       {"natives-osx-arm64", "arm64"},
                       {"natives-macos", "x64"},
                       {"natives-osx", "x64"}},
      .executable_format = ExecutableFormat::kMachO,
      .adoptium_os = "mac",
      .java_runtime_layout = std::filesystem::path("Contents") / "Home" / "bin" / "java",
      .java_search_roots = {{"/Library/Java/JavaVirtualMachines", false, 4},
                            {"Library/Java/JavaVirtualMachines", true, 4},
                            {"/opt/homebrew/opt", false, 3}},
      .opener_default = "/usr/bin/open",
      .memory_probe = MemoryProbe::kSysctl,
  };
  return values;
}

const PlatformValues& linux_platform() {
  static const PlatformValues values{
      .name = "linux",
      .library_os_name = "linux",
      .natives_tags = {{"natives-linux-arm64", "arm64"}, {"natives-linux", "x64"}},
      .executable_format = ExecutableFormat::kElf,
      .adoptium_os = "linux",
      .java_runtime_layout = std::filesystem::path("bin") / "java",
      .java_search_roots = {{"/usr/lib/jvm", false, 2}},
      .opener_default = "/usr/bin/xdg-open",
      .memory_probe = MemoryProbe::kSysconf,
  };
  return values;
}

const PlatformValues& host_platform() {
#ifdef __APPLE__
  return macos_platform();
#else
  // Every build that is not for Apple gets the Linux values.
  return linux_platform();
#endif
}

}  // namespace veltrin
