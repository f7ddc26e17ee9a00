#include "provision/forge_install.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <system_error>
#include <utility>
#include <vector>

#include "core/builtin.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/progress.h"
#include "core/text.h"
#include "core/write_back.h"
#include "download/batch.h"
#include "download/download_file.h"
#include "download/download_verified.h"
#include "platform/platform_values.h"
#include "platform/process.h"
#include "provision/game_files.h"
#include "provision/library_path.h"
#include "provision/library_rules.h"
#include "security/digest.h"
#include "security/relative_path.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// The one installer whose SHA-256 is built in; every other version is checked by its ".sha1".
constexpr std::string_view kKnownInstallerVersion = "1.20.1-47.4.13";
constexpr std::string_view kNoDigest = "Не удалось получить контрольную сумму установщика Forge";
constexpr std::string_view kDigestMismatch =
    "Установщик Forge повреждён или подменён: контрольная сумма не совпала. Попробуй ещё раз.";
constexpr std::string_view kCertificateRefused =
    "Java не доверяет сертификату Mojang. Для установки нужна Java 17 или 21, не Java 8. Выбери "
    "её в настройках и запусти снова.";
constexpr size_t kOutputTail = 240;
// The installer's size is never stated; real ones are a few MB, so a longer body is no installer.
constexpr uint64_t kInstallerCap = uint64_t{64} << 20;
constexpr std::string_view kCannotWriteProfiles = "Не удалось записать профиль лаунчера для Forge";

fs::path forge_version_file(const PackContext& ctx) {
  const std::string id = forge_version_id(ctx.minecraft_version, ctx.forge_version);
  return ctx.game_root / "versions" / id / (id + ".json");
}

// The text up to the first Unicode white space, after leading white space.
std::string_view first_word(std::string_view text) {
  const std::string_view s = trim_ws(text);
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string_view rest = s.substr(i);
    const std::string_view trimmed = trim_ws(rest);
    if (trimmed.empty() || trimmed.data() != rest.data()) return s.substr(0, i);
  }
  return s;
}

// The digest companion's SHA-1, or none.
std::optional<std::string> fetch_sha1_companion(const HttpClient& client, const std::string& url) {
  auto reply = client.send(HttpRequest::get(url));
  if (!reply || reply->status < 200 || reply->status > 299 || reply->body_error) {
    return std::nullopt;
  }
  return normalize_hex_digest(first_word(reply->body), 40);
}

// The last `n` characters of UTF-8 text (a continuation byte never starts the cut).
std::string_view last_chars(std::string_view text, size_t n) {
  size_t count = 0;
  size_t i = text.size();
  while (i > 0 && count < n) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(i);
}

std::string empty_json_object() { return "{}"; }

// A library's "downloads" → "artifact" → `key`, or null.
const json* artifact_member(const json& library, const char* key) {
  try {
    return &library.at("downloads").at("artifact").at(key);
  } catch (const json::exception&) {
    return nullptr;
  }
}

// A library's listed SHA-1 at "downloads" → "artifact" → "sha1", when a text.
std::optional<std::string> listed_sha1(const json& library) {
  const json* sha1 = artifact_member(library, "sha1");
  if (sha1 == nullptr || !sha1->is_string()) return std::nullopt;
  return sha1->get<std::string>();
}

// One library a version file lists, by its path below the game root.
struct ForgeLibrary {
  fs::path path;
  std::optional<uint64_t> size;
  std::optional<std::string> sha1;
};

// What a version file lists: every library that applies on this platform; `whole` false when
// the file is no version document of the expected id or a library's path cannot be worked out
// or is refused.
struct ForgeFiles {
  bool whole = false;
  std::vector<ForgeLibrary> libraries;
};

ForgeFiles read_forge_files(const fs::path& version_file, const std::string& id,
                            const fs::path& game_root) {
  ForgeFiles out;
  const json version = read_json_or_empty(version_file, kVersionDocumentMaxBytes);
  const std::optional<std::string> named = get_string(version, "id");
  if (!named || *named != id) return out;
  auto libraries = version.find("libraries");
  if (libraries != version.end()) {
    if (!libraries->is_array()) return out;
    for (const json& library : *libraries) {
      if (!library.is_object()) return out;
      if (!rules_allow(rules_of(library), host_platform())) continue;
      const std::optional<std::string> rel = library_relative_path(library);
      if (!rel) return out;
      std::optional<std::string> sha1 = listed_sha1(library);
      const std::optional<uint64_t> size = listed_file_size(artifact_member(library, "size"), sha1);
      out.libraries.push_back({game_root / "libraries" / *rel, size, std::move(sha1)});
    }
  }
  out.whole = true;
  return out;
}

// The lists read, by version file, kept while that file stays the same: the state answer judges
// every pack's Forge, and the file is read only when it changed. The libraries are looked at on
// every call.
StampedReads<ForgeFiles> g_forge_files;

// The version file's list when Forge counts as installed: the file whole and every library
// there, of its listed size. None otherwise (or for versions that are not plain names). A repair
// (`FileCheck::kContent`) reads the file afresh: one rewritten in place with its size and time
// kept keeps its stamp, and the list kept for it would answer for bytes no longer there.
std::optional<ForgeFiles> present_forge_files(const PackContext& ctx, FileCheck check) {
  if (!is_plain_segment(ctx.minecraft_version) || !is_plain_segment(ctx.forge_version))
    return std::nullopt;
  // An installer cut short leaves an empty or partial version file, or one whose libraries it
  // never fetched: neither is an installed Forge, and the next install runs the installer again.
  const std::string id = forge_version_id(ctx.minecraft_version, ctx.forge_version);
  const auto read = [&](const fs::path& file) { return read_forge_files(file, id, ctx.game_root); };
  const fs::path version_file = forge_version_file(ctx);
  ForgeFiles files = check == FileCheck::kPresence      ? g_forge_files.get(version_file, read, {})
                     : regular_file_stamp(version_file) ? read(version_file)
                                                        : ForgeFiles{};
  if (!files.whole) return std::nullopt;
  for (const ForgeLibrary& library : files.libraries) {
    const std::optional<uint64_t> size = regular_file_size(library.path);
    if (!size || (library.size && *library.size != *size)) return std::nullopt;
  }
  return files;
}

// A library of Forge's whole as `check` judges it: a regular file (a link is not followed) of its
// listed size, and for a repair of its listed SHA-1.
bool forge_library_whole(const ForgeLibrary& library, FileCheck check,
                         const std::stop_token& stop) {
  struct stat st {};
  if (::lstat(library.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (library.size && *library.size != uint64_t(st.st_size)) return false;
  if (check == FileCheck::kPresence || !library.sha1) return true;
  return files_in_place({DownloadJob{std::string(), library.path, library.sha1}}, stop);
}

// Before the installer runs: its version file, and every library that file lists which is not
// whole as `check` judges it, are removed without following a link, so the installer writes each
// afresh at its own name, never through a link or into a folder planted there.
Status clear_damaged_forge_files(const PackContext& ctx, FileCheck check,
                                 const std::stop_token& stop) {
  const fs::path version_file = forge_version_file(ctx);
  const ForgeFiles files = read_forge_files(
      version_file, forge_version_id(ctx.minecraft_version, ctx.forge_version), ctx.game_root);
  for (const ForgeLibrary& library : files.libraries) {
    if (forge_library_whole(library, check, stop)) continue;
    if (Status cleared = clear_file_name(library.path, ClearName::kAnything); !cleared)
      return cleared;
  }
  return clear_file_name(version_file, ClearName::kAnything);
}

// "launcher_profiles.json", which the installer needs, seeded when it is missing.
Status seed_launcher_profiles(const PackContext& ctx) {
  const fs::path& root = ctx.game_root;
  const fs::path profiles = root / "launcher_profiles.json";
  if (is_regular_file_following_links(profiles)) return ok_status();
  std::string text;
  try {
    text = dump_compact(seeded_launcher_profiles(ctx));
  } catch (const json::exception&) {
    text = empty_json_object();  // a brand name that is not valid UTF-8
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return file_failure(kCannotWriteProfiles, os_error(ec), root);
  if (Status written = write_whole_file(profiles, text, 0644); !written) {
    return file_failure(kCannotWriteProfiles, written.error(), profiles);
  }
  return ok_status();
}

// The player's text of an installer run that installed no Forge.
Error installer_failure(const CapturedRun& run) {
  const std::string output = to_utf8_lossy(run.out) + "\n" + to_utf8_lossy(run.err);
  if (output.find("PKIX") != std::string::npos ||
      output.find("ValidatorException") != std::string::npos ||
      output.find("SunCertPathBuilderException") != std::string::npos) {
    return make_error(std::string(kCertificateRefused));
  }
  const int code = WIFEXITED(run.exit_status) ? WEXITSTATUS(run.exit_status) : -1;
  return make_error("Forge не создал профиль. Код " + std::to_string(code) + ". " +
                    std::string(trim_ws(last_chars(output, kOutputTail))));
}

}  // namespace

bool forge_version_present(const PackContext& ctx) {
  return present_forge_files(ctx, FileCheck::kPresence).has_value();
}

bool forge_files_match(const PackContext& ctx, const std::stop_token& stop) {
  const std::optional<ForgeFiles> files = present_forge_files(ctx, FileCheck::kContent);
  if (!files) return false;
  // Libraries the installer made itself are listed without an address: the check needs none.
  std::vector<DownloadJob> listed;
  for (const ForgeLibrary& library : files->libraries) {
    if (library.sha1) listed.push_back(DownloadJob{std::string(), library.path, library.sha1});
  }
  return files_in_place(listed, stop);
}

json seeded_launcher_profiles(const PackContext& ctx) {
  return {{"profiles",
           {{"veltrin",
             {{"name", ctx.brand_name},
              {"type", "custom"},
              {"lastVersionId", ctx.minecraft_version}}}}},
          {"selectedProfile", "veltrin"},
          {"clientToken", "00000000-0000-0000-0000-000000000000"},
          {"authenticationDatabase", json::object()},
          {"launcherVersion", {{"name", "Veltrin"}, {"format", 21}}}};
}

Status install_forge(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                     const fs::path& java, const ForgeStages& stages, FileCheck check) {
  const std::string& m = ctx.minecraft_version;
  const std::string& f = ctx.forge_version;
  // The versions name folders, a cache file and a maven path: nothing is built from other text.
  if (!is_plain_segment(m) || !is_plain_segment(f)) {
    return make_error("Недопустимая версия игры или Forge: " + forge_version_id(m, f));
  }
  const fs::path version_file = forge_version_file(ctx);
  if (check == FileCheck::kContent ? forge_files_match(ctx, client.options().stop)
                                   : forge_version_present(ctx)) {
    return ok_status();
  }
  progress_start_text(stages.download, app);

  const std::string v = m + "-" + f;
  const std::string url = "https://" + builtin().forge_maven_host + "/net/minecraftforge/forge/" +
                          v + "/forge-" + v + "-installer.jar";
  ExpectedFile expected;
  expected.max_size = kInstallerCap;
  if (v == kKnownInstallerVersion && !builtin().forge_installer_sha256.empty()) {
    expected.sha256 = builtin().forge_installer_sha256;
  } else {
    expected.sha1 = fetch_sha1_companion(client, url + ".sha1");
    if (!expected.sha1) return make_error(std::string(kNoDigest));
  }

  const fs::path installer = ctx.cache_dir / ("forge-" + v + "-installer.jar");
  if (is_regular_file_following_links(installer) && !file_matches(installer, expected)) {
    remove_quietly(installer);
  }
  std::error_code ec;
  fs::create_directories(ctx.cache_dir, ec);  // a failure shows in the download's own error
  {
    StageProgress progress(app, stages.download);
    VerifyOptions checks;
    checks.progress = &progress;
    checks.words.digest = std::string(kDigestMismatch);
    if (Status fetched = download_verified(client, url, installer, expected, checks); !fetched) {
      return fetched;
    }
  }

  const fs::path root = ctx.game_root;
  if (Status seeded = seed_launcher_profiles(ctx); !seeded) return seeded;

  if (Status cleared = clear_damaged_forge_files(ctx, check, client.options().stop); !cleared)
    return cleared;
  emit_milestone(app, stages.installer);
  Result<CapturedRun> run = run_and_capture(ProcessSpec{
      java.string(), {"-jar", installer.string(), "--installClient", root.string()}, root});
  if (!run) {
    return make_error("Не запустился установщик Forge: " + describe_start_failure(run.error()),
                      java.string() + ": " + run.error().message);
  }
  // Success is the installer's own (exit status 0) and an installed Forge: a version file it
  // wrote before a failure further on (a library it could not fetch) is no install.
  if (run->exit_status == 0 && forge_version_present(ctx)) {
    // The installer writes the libraries it patched or fetched, its version folder and files
    // at the top of the game folder (the profiles file).
    tree_complete(root / "libraries");
    tree_complete(version_file.parent_path());
    files_in_folder_complete(root);
    return ok_status();
  }

  // What a failed run left is no install, whatever it holds: the next install runs the
  // installer again rather than trust a version file written before the failure.
  remove_quietly(version_file);
  return installer_failure(*run);
}

}  // namespace veltrin
