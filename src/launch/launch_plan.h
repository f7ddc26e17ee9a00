// The first half of a launch, everything decided before the natives folder is recreated: the
// version names checked, the launch profile, the Java runtime's architecture, the natives folder,
// the native jars to unpack and the class path text.
//
// Reads files only; deletes, creates and unpacks nothing. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/pack_context.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/platform_values.h"

namespace veltrin {

struct LaunchPlan {        // NOLINT(bugprone-exception-escape): a null json allocates nothing
  std::string version_id;  // "1.20.1-forge-47.4.13"
  json profile;            // the merged launch profile
  std::string arch;        // "x64" or "arm64"
  std::filesystem::path natives_dir;
  std::vector<std::filesystem::path> natives_jars;  // to unpack into `natives_dir`, in order
  std::string classpath;                            // the class path text
};

// `java` is the executable `find_usable_java` chose. Fails with the version-name guard's text
// (before any path is built from the names) or "Нет <id>.json".
Result<LaunchPlan> plan_launch(const PackContext& ctx, const std::filesystem::path& java,
                               const PlatformValues& platform);

}  // namespace veltrin
