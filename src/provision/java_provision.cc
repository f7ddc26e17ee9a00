/*
 * Provides the downloaded Java 17 runtime as a chain in which each step starts only after the one
 * before succeeded: read the catalogue's answer, fetch the archive, unpack it, swap the folders,
 * test the result. ensure_java17 drives the chain and derives the archive and the temporary folder
 * from the runtime's path, so the helpers work on siblings in one folder and the swap is a plain
 * rename. The archive and the temporary folder are cleared before they are filled, so a failed run
 * can be repeated.
 */
#include "provision/java_provision.h"

#include <sys/wait.h>

#include <cstdint>
#include <optional>
#include <system_error>

#include "core/builtin.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/json.h"
#include "core/progress.h"
#include "core/text.h"
#include "core/write_back.h"
#include "download/batch.h"
#include "download/download_verified.h"
#include "net/install_client.h"
#include "platform/platform_values.h"
#include "platform/process.h"
#include "provision/java_discovery.h"
#include "provision/runtime_files.h"
#include "security/input_checks.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoJavaForPlatform = "Adoptium не вернул Java 17 для macOS";
constexpr std::string_view kNoLink = "Нет ссылки на Java";
constexpr std::string_view kCannotPlaceJava = "Не удалось разместить Java";
constexpr std::string_view kIncompleteAnswer = "Adoptium вернул неполные данные о Java";
constexpr std::string_view kChecksumMismatch =
    "Java скачалась с ошибкой (SHA-256 не совпал), попробуй ещё раз";
constexpr std::string_view kUnpackFailed = "Не удалось распаковать Java";
constexpr std::string_view kNoJavaInArchive = "В архиве Java не найден рабочий bin/java 17";
constexpr std::string_view kStillNoJava =
    "Не удалось установить Java 17. Попробуй ещё раз или укажи Java 17 в настройках.";

// The error is dropped because the step that follows shows it: place_runtime's rename, for one,
// fails when the old folder still holds files.
void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// What the launcher reads of the API's first package.
struct RuntimePackage {
  std::string link;
  std::string checksum;          // lower-cased; may be any length here
  std::optional<uint64_t> size;  // none when the catalogue gives none
};

// Null in gives null out, so calls nest: "package" inside "binary" is null when either level is
// absent. The pointer leads into the document and lasts only as long as it.
const json* member(const json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

Result<RuntimePackage> read_package(const json& answer) {
  if (!answer.is_array() || answer.empty()) return make_error(std::string(kNoJavaForPlatform));
  const json* found = member(member(&answer.front(), "binary"), "package");
  if (found == nullptr) return make_error(std::string(kNoJavaForPlatform));
  const json& package = *found;
  RuntimePackage out;
  std::optional<std::string> link = get_string(package, "link");
  if (!link) return make_error(std::string(kNoLink));
  out.link = *link;
  // An absent checksum does not fail here: it becomes empty text, which the length test in
  // ensure_java17 refuses.
  out.checksum = ascii_lower(get_string(package, "checksum").value_or(""));
  if (package.is_object() && package.contains("size")) {
    const json& size = package["size"];
    // A non-negative whole number is taken whether the parser stored it as unsigned or signed; -1,
    // 4.5 or "41" leaves the size unset, like an absent one.
    if (size.is_number_unsigned()) {
      out.size = size.get<uint64_t>();
    } else if (size.is_number_integer() && size.get<int64_t>() >= 0) {
      out.size = static_cast<uint64_t>(size.get<int64_t>());
    }
  }
  return out;
}

// `status` is the raw wait status, not the exit code. A tar ended by a signal has no exit code and
// counts as failed.
bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Unpacks `archive` with tar into `temp` (made afresh) under `stage`; the archive goes either way.
Status unpack_java_archive(AppHandle& app, const fs::path& archive, const fs::path& temp,
                           const ProgressStage& stage, const std::stop_token& stop) {
  if (stop.stop_requested()) return make_error(std::string(kUnpackFailed), "stopped before tar");
  // Files left by an interrupted unpack would otherwise mix with the new ones and enter the list
  // that place_runtime writes.
  remove_all_quietly(temp);
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return file_failure(kCannotPlaceJava, os_error(ec), temp);
  progress_start_text(stage, app);
  Result<int> tar = run_and_wait(
      ProcessSpec{builtin().tar, {"-xzf", archive.string(), "-C", temp.string()}, {}}, stop);
  // Removed before the result is looked at, so a tar that did not start and one that failed both
  // leave no archive behind.
  remove_quietly(archive);
  if (!tar) {
    return make_error(tar_spawn_error(describe_start_failure(tar.error())),
                      builtin().tar + ": " + tar.error().message);
  }
  if (!exited_cleanly(*tar)) {
    remove_all_quietly(temp);
    return make_error(std::string(kUnpackFailed), "tar status " + std::to_string(*tar));
  }
  progress_stage_step(stage, app, 1, 1);
  return ok_status();
}

// The runtime's archive from the API's answer into `archive`, checked by its SHA-256.
Status fetch_java_archive(AppHandle& app, const HttpClient& client, const RuntimePackage& package,
                          const fs::path& archive, const JavaStages& stages) {
  // Every run downloads afresh: an archive left by an interrupted run is never trusted.
  remove_quietly(archive);
  StageProgress progress(app, stages.download);
  StageProgress check(app, stages.check);
  // A failed ranged download is followed by plain ones; the SHA-256 the download took while
  // writing spares a second read of the archive.
  VerifyOptions checks;
  checks.road = FetchRoad::kEngineThenRetried;
  checks.progress = &progress;
  checks.check_progress = &check;
  checks.words.digest = std::string(kChecksumMismatch);
  const ExpectedFile expected{package.size, package.checksum, std::nullopt, package.checksum};
  return download_verified(client, package.link, archive, expected, checks);
}

// The Java `ctx` would play with is there, judged as `check` says: for a repair, the runtime the
// launcher provided only when its files match their list (the player's own Java is not ours to
// mend).
bool java_in_place(const PackContext& ctx, FileCheck check, const std::stop_token& stop) {
  const std::optional<fs::path> java = find_usable_java(ctx.java_path, ctx.game_root, check);
  if (!java || check == FileCheck::kPresence) return java.has_value();
  const fs::path runtime = temurin_runtime_dir(ctx.game_root).lexically_normal();
  const fs::path rel = java->lexically_normal().lexically_relative(runtime);
  // Compares the paths as text, following no links. With the runtime at /g/runtime/temurin-17-x64,
  // a Java at jdk/bin/java below it gives "jdk/bin/java" and goes on to the list check, while
  // /usr/bin/java gives "../../../usr/bin/java" and is accepted here. The empty test must come
  // first, since an empty path has no first component to read.
  if (rel.empty() || *rel.begin() == "..") return true;
  return runtime_matches_file_list(ctx.game_root, stop);
}

// The unpacked runtime at `temp` in place of `runtime`, its list of files written first.
Status place_runtime(const fs::path& temp, const fs::path& runtime, const fs::path& game_root) {
  // Listing and writing come before the old folder is removed, so a failure in either leaves the
  // old runtime standing. If the run is cut short after the write, a runtime that differs from the
  // new list is provided again by the next repair.
  const Result<std::string> list = list_runtime_files(temp);
  if (!list) return make_error(std::string(kCannotPlaceJava), list.error().detail);
  if (Status written = write_runtime_file_list(game_root, *list); !written) {
    return file_failure(kCannotPlaceJava, written.error(), runtime_file_list_path(game_root));
  }
  // A rename cannot replace a folder that still has entries, so the old runtime has to go first.
  remove_all_quietly(runtime);
  std::error_code ec;
  fs::rename(temp, runtime, ec);
  if (ec) return file_failure(kCannotPlaceJava, os_error(ec), runtime);
  tree_complete(runtime);  // written by tar
  return ok_status();
}

}  // namespace

std::string adoptium_java17_url(std::string_view api_host) {
  return "https://" + std::string(api_host) +
         "/v3/assets/latest/17/hotspot?architecture=x64&image_type=jre&os=" +
         std::string(host_platform().adoptium_os) + "&vendor=eclipse";
}

std::string tar_spawn_error(std::string_view system_text) {
  return "Не запустился tar: " + std::string(system_text);
}

Status ensure_java17(AppHandle& app, const PackContext& ctx, const JavaStages& stages,
                     const std::stop_token& stop, FileCheck check) {
  if (java_in_place(ctx, check, stop)) return ok_status();
  progress_start_text(stages.download, app);

  Result<HttpClient::Ptr> client = build_http_client(stop);
  if (!client) return client.error();
  Result<json> answer = get_json(**client, adoptium_java17_url(builtin().adoptium_api_host),
                                 JsonFetchLimits{.max_body_bytes = kJavaCatalogueMaxBytes});
  if (!answer) return answer.error();
  Result<RuntimePackage> package = read_package(*answer);
  if (!package) return package.error();
  // Tested before any folder is made or byte downloaded. 64 is the length of a SHA-256 in hex, 32
  // bytes at two digits each.
  if (!require_https_url(package->link) || package->checksum.size() != 64) {
    return make_error(std::string(kIncompleteAnswer),
                      "link or checksum unusable: link " + package->link);
  }

  const fs::path runtime = temurin_runtime_dir(ctx.game_root);
  const fs::path parent = runtime.parent_path();
  const fs::path archive = parent / (runtime.filename().string() + ".tar.gz");
  fs::path temp = runtime;
  // The folder name has no dot, so this appends: "temurin-17-x64" becomes "temurin-17-x64.tmp". In
  // a name with a dot, the part from the last dot on would be replaced instead.
  temp.replace_extension("tmp");

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return file_failure(kCannotPlaceJava, os_error(ec), parent);
  if (Status fetched = fetch_java_archive(app, **client, *package, archive, stages); !fetched) {
    return fetched;
  }
  if (Status unpacked = unpack_java_archive(app, archive, temp, stages.unpack, stop); !unpacked) {
    return unpacked;
  }

  if (Status placed = place_runtime(temp, runtime, ctx.game_root); !placed) return placed;

  // Judges the unpacked runtime alone, whatever Java the player chose. An archive without the
  // expected layout yields the "missing" path, which reads as version 0, so it ends here just like
  // a Java that does not run.
  if (!is_java_17_or_newer(locate_java_in_runtime(ctx.game_root))) {
    return make_error(std::string(kNoJavaInArchive));
  }
  if (!find_usable_java(ctx.java_path, ctx.game_root)) {
    return make_error(std::string(kStillNoJava));
  }
  return ok_status();
}

}  // namespace veltrin
