#include "install/pack_fetch.h"

#include <optional>
#include <system_error>

#include "archive/extract.h"
#include "archive/extraction_check.h"
#include "core/builtin.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/progress.h"
#include "core/text.h"
#include "download/batch.h"
#include "download/download_verified.h"
#include "install/pack_cache_files.h"
#include "net/install_client.h"
#include "security/digest.h"
#include "security/input_checks.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtractionLayout = "5";

constexpr std::string_view kNotHttps = "Ссылка на сборку должна быть https://";
constexpr std::string_view kCannotClearOld = "Не удалось убрать прежнюю загрузку сборки";
constexpr std::string_view kBadDigest =
    "Архив сборки повреждён или подменён: SHA-256 не совпал. Попробуй ещё раз; если повторится — "
    "напиши администрации.";

// The text from `from` up to the first of `stops` (or the end).
std::string_view take_until(std::string_view s, size_t from, std::string_view stop1,
                            std::string_view stop2 = {}) {
  s.remove_prefix(from);
  size_t end = s.size();
  for (std::string_view stop : {stop1, stop2}) {
    if (stop.empty()) continue;
    const size_t at = s.find(stop);
    if (at != std::string_view::npos) end = std::min(end, at);
  }
  return s.substr(0, end);
}

std::string drive_file_id(std::string_view link) {
  if (const size_t d = link.find("/d/"); d != std::string_view::npos) {
    std::string_view id = take_until(link, d + 3, "/", "?");
    return std::string(id);
  }
  if (const size_t q = link.find("id="); q != std::string_view::npos)
    return std::string(take_until(link, q + 3, "&", "id="));
  return builtin().drive_default_file_id;
}

// What a download of the archive must bring, in the pack's sentences.
VerifyOptions pack_archive_checks(const PackContext& ctx, ProgressSink& download,
                                  ProgressSink& check) {
  VerifyOptions o;
  o.progress = &download;
  o.check_progress = &check;
  o.words.size = [expected = ctx.size](uint64_t found) {
    return "Архив сборки скачался не полностью или подменён: размер " + std::to_string(found) +
           " вместо " + std::to_string(expected) + ". Попробуй ещё раз.";
  };
  o.words.digest = std::string(kBadDigest);
  o.words.digest_detail = "SHA-256 архива";
  return o;
}

// Room for white space around a stamp read back (it is compared trimmed).
constexpr uint64_t kStampSlackBytes = 4096;

// Whether the cache holds a complete extraction of the pack `stamp` names: the stamp of the last
// one matches and its folder is there. A stamp that cannot be read matches nothing, and neither
// does one longer than `stamp` with its slack: such a file is never read whole.
bool extraction_is_current(const PackCacheFiles& files, const std::string& stamp) {
  const Result<std::string> old_stamp =
      read_file_capped(files.stamp, stamp.size() + kStampSlackBytes);
  std::error_code ec;
  return old_stamp && trim_ws(*old_stamp) == stamp && fs::exists(files.extraction, ec);
}

// Removes the stamp, the extraction and the archive of an earlier download. The stamp goes
// first: a clean-up cut short must not leave it beside a partial tree.
Status clear_old_download(const PackCacheFiles& files) {
  std::error_code ec;
  if (fs::remove(files.stamp, ec); ec) {
    return file_failure(kCannotClearOld, os_error(ec), files.stamp);
  }
  if (fs::exists(files.extraction, ec)) {
    if (fs::remove_all(files.extraction, ec); ec) {
      return file_failure(kCannotClearOld, os_error(ec), files.extraction);
    }
  }
  if (fs::exists(files.archive, ec)) {
    if (fs::remove(files.archive, ec); ec) {
      return file_failure(kCannotClearOld, os_error(ec), files.archive);
    }
  }
  return ok_status();
}

}  // namespace

std::string pack_stamp_text(const PackContext& ctx) {
  return ctx.url + "|" + ctx.version + "|" + std::to_string(ctx.build) + "|" +
         std::string(kExtractionLayout);
}

PackAddress pack_download_address(std::string_view url) {
  const BuiltinSettings& b = builtin();
  const bool drive =
      url.empty() || (!b.drive_share_host.empty() && url.find(b.drive_share_host) != url.npos) ||
      (!b.drive_download_host.empty() && url.find(b.drive_download_host) != url.npos);
  if (!drive) return {std::string(url), false};
  return {"https://" + b.drive_download_host + "/download?id=" + drive_file_id(url) +
              "&export=download&confirm=t",
          true};
}

Result<fs::path> download_and_extract_pack(AppHandle& app, const HttpClient& client,
                                           const PackContext& ctx, const PackFetchStages& stages,
                                           ExtractionReuse reuse) {
  const PackCacheFiles files(ctx.cache_dir);
  const std::string stamp = pack_stamp_text(ctx);
  // A complete extraction of the same pack is used as it is; one whose files are copied again is
  // first checked against its archive, else fetched afresh.
  if (extraction_is_current(files, stamp) &&
      (reuse == ExtractionReuse::kAsItStands ||
       extraction_matches_archive(files.archive, files.extraction))) {
    return choose_extraction_root(files.extraction);
  }
  // A digest the pack gives that is no SHA-256 could check nothing: the pack is refused before
  // anything is removed or fetched, rather than installed unchecked.
  const Result<std::optional<std::string>> sha256 =
      checked_digest(ctx.sha256, 64, files.archive.filename().string(), "pack");
  if (!sha256) return sha256.error();
  if (Status cleared = clear_old_download(files); !cleared) return cleared.error();

  if (!ctx.url.empty() && !require_https_url(ctx.url)) return make_error(std::string(kNotHttps));

  // The archive joins the install's flush like every file it writes: the check of a reused
  // extraction reads it, and an archive lost to a power loss would cost the next install its
  // download.
  const PackAddress address = pack_download_address(ctx.url);
  {
    HttpClient::Ptr own_client;
    if (address.drive) {
      Result<HttpClient::Ptr> built = build_http_client(client.options().stop);
      if (!built) return built.error();
      own_client = *built;
    }
    // Without a digest: no check, no check stage.
    // The feed's size 0 says it gives none.
    const ExpectedFile expected{ctx.size != 0 ? std::optional(ctx.size) : std::nullopt, *sha256,
                                std::nullopt, ctx.sha256};
    StageProgress download_progress(app, stages.download);
    StageProgress check_progress(app, stages.check);
    Status fetched =
        download_verified(own_client ? *own_client : client, address.address, files.archive,
                          expected, pack_archive_checks(ctx, download_progress, check_progress));
    if (!fetched) return fetched.error();
  }

  StageProgress extract_progress(app, stages.extract);
  return extract_pack_archive(files.archive, files.extraction, files.stamp, stamp,
                              extract_progress);
}

}  // namespace veltrin
