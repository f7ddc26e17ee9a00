#include "provision/game_files.h"

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/builtin.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/progress.h"
#include "download/batch.h"
#include "download/download_verified.h"
#include "net/http_failure.h"
#include "platform/platform_values.h"
#include "provision/code_address.h"
#include "provision/library_rules.h"
#include "provision/version_document.h"
#include "security/digest.h"
#include "security/relative_path.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersionNotFound = "Версия Minecraft не найдена";
// A listed version whose document (or asset index) names what the launcher refuses to write.
constexpr std::string_view kLibraryPathRefused =
    "Файл версии Minecraft отклонён: недопустимый путь библиотеки";
constexpr std::string_view kIndexIdRefused =
    "Файл версии Minecraft отклонён: недопустимое имя индекса ресурсов";
constexpr std::string_view kAssetHashRefused =
    "Индекс ресурсов Minecraft отклонён: недопустимое имя файла ресурса";
constexpr std::string_view kNoClientJar = "Нет client.jar";
constexpr std::string_view kCannotWriteVersion = "Не удалось записать файл версии игры";
constexpr size_t kCompleteIndexObjects = 100;

bool is_lower_hex_sha1(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const json* at_pointer(const json& doc, const char* pointer) {
  const json* cur = &doc;
  std::string_view rest(pointer);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    const size_t cut = rest.find('/');
    const std::string_view key = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string> text_at(const json& doc, const char* pointer) {
  const json* v = at_pointer(doc, pointer);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A digest the document gives: none when absent or null; a value that is no text comes back as
// its JSON text, which no digest check accepts.
std::optional<std::string> digest_at(const json& doc, const char* pointer) {
  const json* v = at_pointer(doc, pointer);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// The size the document lists at `pointer` for a file whose digest it gives as `digest`
// (`listed_file_size`).
std::optional<uint64_t> size_at(const json& doc, const char* pointer,
                                const std::optional<std::string>& digest) {
  return listed_file_size(at_pointer(doc, pointer), digest);
}

fs::path version_dir(const PackContext& ctx) {
  return ctx.game_root / "versions" / ctx.minecraft_version;
}

fs::path asset_object_path(const fs::path& game_root, const std::string& hash) {
  return game_root / "assets" / "objects" / hash.substr(0, 2) / hash;
}

// The asset index id of a version document: "/assetIndex/id" when a text, else "index".
std::string asset_index_id(const json& version) {
  return text_at(version, "/assetIndex/id").value_or("index");
}

// The library jobs of a version document; an error when a taken library's path is unsafe or its
// address is not https.
Result<std::vector<DownloadJob>> library_jobs(const json& version, const fs::path& game_root) {
  std::vector<DownloadJob> jobs;
  const json* libraries = at_pointer(version, "/libraries");
  if (libraries == nullptr || !libraries->is_array()) return jobs;
  for (const json& lib : *libraries) {
    if (!rules_allow(rules_of(lib), host_platform())) continue;
    std::optional<std::string> url = text_at(lib, "/downloads/artifact/url");
    std::optional<std::string> path = text_at(lib, "/downloads/artifact/path");
    if (!url || !path) continue;
    std::optional<std::string> safe = normalize_document_path(*path);
    if (!safe) {
      return make_error(std::string(kLibraryPathRefused), "library path refused: " + *path);
    }
    if (Status https = require_https_code_address(*url); !https) return https.error();
    std::optional<std::string> sha1 = digest_at(lib, "/downloads/artifact/sha1");
    std::optional<uint64_t> size = size_at(lib, "/downloads/artifact/size", sha1);
    jobs.push_back(
        DownloadJob{*url, game_root / "libraries" / *safe, std::move(sha1), false, size});
  }
  return jobs;
}

// The too-large sentence of a document fetched from `address`.
Error document_too_large(std::string_view address, const std::string& detail) {
  return too_large_failure(address, detail);
}

// The asset index as fetched from `address`. One with more values than the reader takes, or a
// file longer than the cap (which only an earlier launcher could have kept by its digest), is
// refused as too large; one that cannot be read or parsed counts as holding no objects.
Result<json> read_asset_index(const fs::path& file, std::string_view address) {
  Result<std::string> text = read_file_capped(file, kAssetIndexMaxBytes);
  if (!text && text.error().os_code == EFBIG) {
    return document_too_large(
        address, "asset index longer than " + std::to_string(kAssetIndexMaxBytes) + " bytes");
  }
  if (!text) return json::object();
  auto index = read_json_document(*text, JsonBom::kRefuse);
  if (index) return std::move(index).value();
  if (index.error().kind == JsonReadError::Kind::kTooLarge) {
    return document_too_large(address, "asset index with " + index.error().what);
  }
  return json::object();
}

// The address of version `v`'s document, as the version manifest names it.
Result<std::string> version_document_address(const HttpClient& client, const std::string& v) {
  // A version that could not name its own folder is never looked up: not even the manifest is
  // fetched for it.
  if (!is_plain_segment(v)) return make_error(std::string(kVersionNotFound), "version id refused");
  Result<json> manifest = get_json(
      client, "https://" + builtin().version_manifest_host + "/mc/game/version_manifest_v2.json",
      JsonFetchLimits{.max_body_bytes = kVersionManifestMaxBytes});
  if (!manifest) return manifest.error();
  const json* versions = at_pointer(*manifest, "/versions");
  const json* entry = nullptr;
  if (versions != nullptr && versions->is_array()) {
    for (const json& e : *versions) {
      if (get_string(e, "id") == v) {
        entry = &e;
        break;
      }
    }
  }
  std::optional<std::string> version_url = entry ? get_string(*entry, "url") : std::nullopt;
  if (!version_url) return make_error(std::string(kVersionNotFound));
  if (Status https = require_https_code_address(*version_url); !https) return https.error();
  return *version_url;
}

// What a version document asks for, every name, address and digest in it checked: the client
// jar, the libraries and the asset index, each with the size and digest the document lists.
struct VersionPlan {
  std::vector<DownloadJob> libraries;
  std::string index_id;
  std::optional<std::string> client_url;
  std::optional<std::string> index_url;
  std::optional<std::string> jar_sha1;
  std::optional<uint64_t> jar_size;
  std::optional<std::string> index_sha1;
  std::optional<uint64_t> index_size;
};

// Everything the document names below the game root, and every address it names, is checked
// before anything is written or fetched.
Result<VersionPlan> plan_version(const json& version, const PackContext& ctx) {
  VersionPlan plan;
  Result<std::vector<DownloadJob>> libraries = library_jobs(version, ctx.game_root);
  if (!libraries) return libraries.error();
  plan.libraries = std::move(*libraries);
  plan.index_id = asset_index_id(version);
  if (!is_plain_segment(plan.index_id)) {
    return make_error(std::string(kIndexIdRefused), "asset index id refused: " + plan.index_id);
  }
  plan.client_url = text_at(version, "/downloads/client/url");
  plan.index_url = text_at(version, "/assetIndex/url");
  for (const std::optional<std::string>& address : {plan.client_url, plan.index_url}) {
    if (!address) continue;
    if (Status https = require_https_code_address(*address); !https) return https.error();
  }
  Result<std::optional<std::string>> jar_sha1 =
      checked_digest(digest_at(version, "/downloads/client/sha1"), 40,
                     ctx.minecraft_version + ".jar", "client jar");
  if (!jar_sha1) return jar_sha1.error();
  plan.jar_sha1 = std::move(*jar_sha1);
  plan.jar_size = size_at(version, "/downloads/client/size", plan.jar_sha1);
  Result<std::optional<std::string>> index_sha1 = checked_digest(
      digest_at(version, "/assetIndex/sha1"), 40, plan.index_id + ".json", "asset index");
  if (!index_sha1) return index_sha1.error();
  plan.index_sha1 = std::move(*index_sha1);
  plan.index_size = size_at(version, "/assetIndex/size", plan.index_sha1);
  return plan;
}

// Saves the document compact, through a file beside it renamed over the old one, so a failed
// write leaves the earlier file or none. Its compact text is within the reply's cap unless
// numbers written short ("1e14") print long; such a document is refused as too large, so a saved
// one always fits the cap it is read back under.
Status save_version_document(const json& version, const PackContext& ctx,
                             std::string_view address) {
  const fs::path dir = version_dir(ctx);
  const fs::path file = dir / (ctx.minecraft_version + ".json");
  const std::string text = dump_compact(version);
  if (text.size() > kVersionDocumentMaxBytes) {
    return document_too_large(
        address, "version document saved as " + std::to_string(text.size()) + " bytes");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return file_failure(kCannotWriteVersion, os_error(ec), dir);
  if (Status way = clear_file_name(file); !way) return way;
  const ReplaceFileOptions options{
      .mode = 0644, .exact_mode = true, .max_bytes = kVersionDocumentMaxBytes};
  if (Status written = write_file_atomically(file, text, options); !written) {
    return file_failure(kCannotWriteVersion, written.error(), file);
  }
  return ok_status();
}

// The client jar; one already matching its SHA-1 is kept without a download.
Status fetch_client_jar(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                        const VersionPlan& plan, const ProgressStage& stage) {
  const fs::path jar = version_dir(ctx) / (ctx.minecraft_version + ".jar");
  const ExpectedFile jar_expected{plan.jar_size, std::nullopt, plan.jar_sha1,
                                  plan.jar_sha1.value_or("")};
  StageProgress progress(app, stage);
  VerifyOptions checks;
  checks.road = FetchRoad::kEngineThenSha1;
  checks.progress = &progress;
  return download_verified(client, *plan.client_url, jar, jar_expected, checks);
}

// The jobs for the objects the asset index at `file` lists. The index is let go before they run:
// parsed, a large one takes several times the memory of its jobs.
Result<std::vector<DownloadJob>> index_asset_jobs(const fs::path& file, std::string_view address,
                                                  const fs::path& game_root) {
  Result<json> index = read_asset_index(file, address);
  if (!index) return index.error();
  if (!index->is_object() || !index->contains("objects")) return std::vector<DownloadJob>();
  return collect_asset_jobs(std::move((*index)["objects"]), game_root);
}

// The asset index, then every object it lists.
Status install_assets(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                      const VersionPlan& plan, const ProgressStage& stage) {
  progress_start_text(stage, app);
  const std::string& index_url = *plan.index_url;
  const fs::path index_file = ctx.game_root / "assets" / "indexes" / (plan.index_id + ".json");
  // A document: held to its declared size (which must fit on the disk), or to its cap when it
  // declares none; a declared size past the cap is refused before the request.
  const std::optional<uint64_t>& index_size = plan.index_size;
  if (index_size && *index_size > kAssetIndexMaxBytes) {
    return document_too_large(index_url, "asset index declares " + std::to_string(*index_size) +
                                             " bytes, more than " +
                                             std::to_string(kAssetIndexMaxBytes));
  }
  if (Result<uint64_t> fetched = download_verified_sha1(
          client, index_url, index_file, plan.index_sha1, index_size, kAssetIndexMaxBytes);
      !fetched) {
    return fetched.error();
  }
  Result<std::vector<DownloadJob>> assets = index_asset_jobs(index_file, index_url, ctx.game_root);
  if (!assets) return assets.error();
  StageProgress progress(app, stage);
  return download_many(std::move(*assets), progress, client.options().stop);
}

fs::path version_document_file(const PackContext& ctx) {
  return version_dir(ctx) / (ctx.minecraft_version + ".json");
}

// The plan of the version file an install saved; none when it is no version document of the
// game version or its plan is refused.
std::optional<VersionPlan> saved_plan(const PackContext& ctx) {
  if (!is_plain_segment(ctx.minecraft_version)) return std::nullopt;
  const json version = read_json_or_empty(version_document_file(ctx), kVersionDocumentMaxBytes);
  if (get_string(version, "id") != ctx.minecraft_version) return std::nullopt;
  Result<VersionPlan> plan = plan_version(version, ctx);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

// The client jar and the libraries of a plan, as the jobs of a check (the jar's address is not
// needed for one).
std::vector<DownloadJob> jar_and_library_files(const PackContext& ctx, VersionPlan plan) {
  std::vector<DownloadJob> files = std::move(plan.libraries);
  files.push_back(DownloadJob{plan.client_url.value_or(""),
                              version_dir(ctx) / (ctx.minecraft_version + ".jar"),
                              std::move(plan.jar_sha1), false, plan.jar_size});
  return files;
}

// One file the jar and library list names: where it goes and the size listed for it.
struct ListedFile {
  fs::path target;
  std::optional<uint64_t> size;
};

// The jar and library lists read, by version file, kept while that file stays the same: the
// state answer judges every pack, and the file is read only when it changed. Shared, so an answer
// costs no copy of the list; null when the version file names no usable list.
using ListedFiles = std::shared_ptr<const std::vector<ListedFile>>;
StampedReads<ListedFiles> g_listed_files;

// The asset index and the objects it lists, as the jobs of a check: none when the plan names no
// index, the index alone when it cannot be read; no list when it names a hash it may not.
std::optional<std::vector<DownloadJob>> asset_files(const PackContext& ctx,
                                                    const VersionPlan& plan) {
  std::vector<DownloadJob> files;
  if (!plan.index_url) return files;
  const fs::path index_file = ctx.game_root / "assets" / "indexes" / (plan.index_id + ".json");
  files.push_back(
      DownloadJob{*plan.index_url, index_file, plan.index_sha1, false, plan.index_size});
  const Result<json> index = read_asset_index(index_file, *plan.index_url);
  const json* objects = index ? at_pointer(*index, "/objects") : nullptr;
  if (objects == nullptr) return files;
  Result<std::vector<DownloadJob>> assets = collect_asset_jobs(*objects, ctx.game_root);
  if (!assets) return std::nullopt;
  for (DownloadJob& asset : *assets) files.push_back(std::move(asset));
  return files;
}

}  // namespace

bool version_jar_and_libraries_present(const PackContext& ctx) {
  if (!is_plain_segment(ctx.minecraft_version)) return false;
  const ListedFiles files = g_listed_files.get(
      version_document_file(ctx),
      [&](const fs::path&) -> ListedFiles {
        std::optional<VersionPlan> plan = saved_plan(ctx);
        if (!plan) return nullptr;
        auto listed = std::make_shared<std::vector<ListedFile>>();
        for (DownloadJob& job : jar_and_library_files(ctx, std::move(*plan))) {
          listed->push_back(ListedFile{std::move(job.target), job.size});
        }
        return listed;
      },
      ListedFiles());
  if (!files) return false;
  for (const ListedFile& file : *files) {
    const std::optional<uint64_t> size = regular_file_size(file.target);
    if (!size || (file.size && *file.size != *size)) return false;
  }
  return true;
}

bool game_files_whole(const PackContext& ctx, FileCheck check, const std::stop_token& stop) {
  if (check == FileCheck::kPresence) return game_files_ready(ctx);
  std::optional<VersionPlan> plan = saved_plan(ctx);
  if (!plan) return false;
  std::optional<std::vector<DownloadJob>> assets = asset_files(ctx, *plan);
  if (!assets) return false;
  std::vector<DownloadJob> files = jar_and_library_files(ctx, std::move(*plan));
  for (DownloadJob& asset : *assets) files.push_back(std::move(asset));
  return files_in_place(files, stop);
}

bool version_files_present(const PackContext& ctx) {
  const std::string& v = ctx.minecraft_version;
  if (!is_plain_segment(v)) return false;
  return version_document_is(version_dir(ctx) / (v + ".json"), v) &&
         is_regular_file_following_links(version_dir(ctx) / (v + ".jar"));
}

bool game_files_ready(const PackContext& ctx) {
  return version_files_present(ctx) && version_jar_and_libraries_present(ctx) &&
         minecraft_version_complete(ctx);
}

bool minecraft_version_complete(const PackContext& ctx) {
  const std::string& v = ctx.minecraft_version;
  if (!is_plain_segment(v)) return false;
  const json version =
      read_json_or_empty(version_dir(ctx) / (v + ".json"), kVersionDocumentMaxBytes);
  std::optional<std::string> id = text_at(version, "/assetIndex/id");
  if (!id || id->empty() || !is_plain_segment(*id)) return false;
  const json index = read_json_or_empty(ctx.game_root / "assets" / "indexes" / (*id + ".json"),
                                        kAssetIndexMaxBytes);
  const json* objects = at_pointer(index, "/objects");
  if (objects == nullptr || !objects->is_object() || objects->size() < kCompleteIndexObjects) {
    return false;
  }
  for (const auto& [name, value] : objects->items()) {
    std::optional<std::string> hash = get_string(value, "hash");
    if (!hash || !is_lower_hex_sha1(*hash)) return false;
    if (!is_regular_file_following_links(asset_object_path(ctx.game_root, *hash))) return false;
  }
  return true;
}

std::optional<uint64_t> listed_file_size(const json* value,
                                         const std::optional<std::string>& digest) {
  if (value == nullptr) return std::nullopt;
  std::optional<uint64_t> size;
  if (value->is_number_unsigned()) {
    size = value->get<uint64_t>();
  } else if (value->is_number_integer() && value->get<int64_t>() >= 0) {
    size = static_cast<uint64_t>(value->get<int64_t>());
  }
  if (size == 0u) {
    const Result<std::optional<std::string>> given = checked_digest(digest, 40, "", "");
    if (given && given->has_value()) return std::nullopt;
  }
  return size;
}

Result<std::optional<DownloadJob>> asset_object_job(const json& value, const fs::path& game_root) {
  std::optional<std::string> hash = get_string(value, "hash");
  if (!hash) return std::optional<DownloadJob>();
  if (!is_lower_hex_sha1(*hash)) {
    return make_error(std::string(kAssetHashRefused), "asset hash refused: " + *hash);
  }
  const std::string hh = hash->substr(0, 2);
  return std::optional<DownloadJob>(DownloadJob{
      "https://" + builtin().resources_host + "/" + hh + "/" + *hash,
      asset_object_path(game_root, *hash), *hash, false, size_at(value, "/size", hash)});
}

Result<std::vector<DownloadJob>> collect_asset_jobs(json objects, const fs::path& game_root) {
  std::vector<DownloadJob> jobs;
  if (!objects.is_object()) return jobs;
  // Reserved whole, the list never moves: the digests seen are read in place.
  jobs.reserve(objects.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(objects.size());
  json::object_t& entries = objects.get_ref<json::object_t&>();
  for (auto it = entries.begin(); it != entries.end(); it = entries.erase(it)) {  // name order
    Result<std::optional<DownloadJob>> job = asset_object_job(it->second, game_root);
    if (!job) return job.error();
    if (!*job) continue;
    jobs.push_back(std::move(**job));
    if (!seen.insert(*jobs.back().sha1).second) jobs.pop_back();
  }
  return jobs;
}

Status install_minecraft_version(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                                 const GameFileStages& stages) {
  progress_start_text(stages.minecraft, app);
  const Result<std::string> version_url = version_document_address(client, ctx.minecraft_version);
  if (!version_url) return version_url.error();
  Result<json> version =
      get_json(client, *version_url, JsonFetchLimits{.max_body_bytes = kVersionDocumentMaxBytes});
  if (!version) return version.error();
  Result<VersionPlan> plan = plan_version(*version, ctx);
  if (!plan) return plan.error();
  if (Status saved = save_version_document(*version, ctx, *version_url); !saved) return saved;

  if (!plan->client_url) return make_error(std::string(kNoClientJar));
  if (Status jar = fetch_client_jar(app, client, ctx, *plan, stages.minecraft); !jar) {
    return jar;
  }
  {
    StageProgress progress(app, stages.libraries);
    if (Status done = download_many(std::move(plan->libraries), progress, client.options().stop);
        !done) {
      return done;
    }
  }
  if (!plan->index_url) return ok_status();
  return install_assets(app, client, ctx, *plan, stages.assets);
}

}  // namespace veltrin
