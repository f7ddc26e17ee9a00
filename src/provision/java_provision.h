// Java 17 provisioning: when no usable Java 17 or newer is found for a pack, the newest Java 17
// runtime image for this platform is asked of the Adoptium API, downloaded into
// <game root>/runtime/temurin-17-x64.tar.gz, checked against the SHA-256 the API names, unpacked
// with the built-in tar into "temurin-17-x64.tmp" and put in place of the runtime folder
// "temurin-17-x64", which must then hold a working Java 17. The list of its files is written
// beside it first ("temurin-17-x64.files.json", provision/runtime_files.h), for a repair to judge
// it by.
//
// The previous runtime folder is removed only after the new archive was verified and unpacked.
// Runs on the job thread that calls it and blocks it (the download may start its own workers);
// only one install-and-play job runs at a time, so no two runs share these folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/pack_context.h"
#include "core/app_handle.h"
#include "core/progress.h"
#include "core/result.h"
#include "provision/version_document.h"

namespace veltrin {

// The most the API's answer may weigh: a real one lists one release in a few KB. A longer answer,
// or one holding more values than the reader takes, fails with the too-large sentence of its host.
inline constexpr uint64_t kJavaCatalogueMaxBytes = 1u << 20;

// The Adoptium API address for the latest Java 17 JRE of this platform (x64) on `api_host`.
std::string adoptium_java17_url(std::string_view api_host);

// "Не запустился tar: {}" with the cause of the failed start in the player's words.
std::string tar_spawn_error(std::string_view system_text);

// The stages the runtime's provisioning reports under (the job's table): its download, the
// check of the archive (a ranged download's parts joined, its SHA-256), and tar unpacking it.
struct JavaStages {
  ProgressStage download;
  ProgressStage check;
  ProgressStage unpack;
};

// Succeeds at once (no request, no progress) when `find_usable_java` finds a Java for `ctx`;
// otherwise provisions the downloaded runtime under `stages` and succeeds only when
// `find_usable_java` then finds one. The error is the player's text. A requested `stop` calls
// the work off: its download ends at once (build_http_client), tar is killed or not started, and
// the call fails; the runtime folder in place is untouched.
//
// With `FileCheck::kContent` (a repair) the Java is judged afresh (`find_usable_java` runs its
// version check again), and when it is the runtime the launcher provided, that runtime counts
// only when its folder matches the list of files kept beside it (provision/runtime_files.h); a
// runtime without a list is provided again. The list is written whenever a runtime is unpacked,
// before the runtime goes in place; a runtime that cannot be listed is not put in place.
Status ensure_java17(AppHandle& app, const PackContext& ctx, const JavaStages& stages,
                     const std::stop_token& stop = {}, FileCheck check = FileCheck::kPresence);

}  // namespace veltrin
