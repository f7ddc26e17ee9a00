#include "install/pack_fetch.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "archive/extract.h"
#include "core/builtin.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/progress.h"
#include "core/text.h"
#include "download/download_file.h"
#include "install/progress_stages.h"
#include "security/digest.h"
#include "security/input_checks.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

constexpr size_t kHashBlock = size_t{1024} * 1024;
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

// SHA-256 of the archive in 1 MiB blocks, reporting each block; none when it cannot be read.
std::optional<std::string> hash_archive(const fs::path& archive, ProgressSink& progress) {
  std::error_code ec;
  const uint64_t length = fs::file_size(archive, ec);
  if (ec) return std::nullopt;
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<char> block(kHashBlock);
  uint64_t done = 0;
  while (ok) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), block.data(), size_t(n)) == 1;
    done += uint64_t(n);
    progress.step(done, length);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) return std::nullopt;
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), md_len));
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
                                           const PackContext& ctx) {
  const fs::path archive = ctx.cache_dir / "modpack.zip";
  const fs::path extract_dir = ctx.cache_dir / "pack_extract";
  const fs::path stamp_file = ctx.cache_dir / "pack-stamp.txt";
  const std::string stamp = pack_stamp_text(ctx);

  // A complete extraction of the same pack is used as it is.
  Result<std::string> read_stamp = read_whole_file(stamp_file);
  const std::string old_stamp = read_stamp ? std::move(read_stamp).value() : std::string();
  std::error_code ec;
  if (trim_ws(old_stamp) == stamp && fs::exists(extract_dir, ec))
    return choose_extraction_root(extract_dir);

  // The stamp goes first: a clean-up cut short must not leave it beside a partial tree.
  if (fs::remove(stamp_file, ec); ec) {
    return file_failure(kCannotClearOld, os_error(ec), stamp_file);
  }
  if (fs::exists(extract_dir, ec)) {
    if (fs::remove_all(extract_dir, ec); ec) {
      return file_failure(kCannotClearOld, os_error(ec), extract_dir);
    }
  }
  if (fs::exists(archive, ec)) {
    if (fs::remove(archive, ec); ec) {
      return file_failure(kCannotClearOld, os_error(ec), archive);
    }
  }

  if (!ctx.url.empty() && !require_https_url(ctx.url)) return make_error(std::string(kNotHttps));

  const PackAddress address = pack_download_address(ctx.url);
  // The SHA-256 of the archive as the download wrote it, when the download took one.
  std::string written_sha256;
  {
    HttpClient::Ptr own_client;
    if (address.drive) {
      Result<HttpClient::Ptr> built = build_http_client();
      if (!built) return built.error();
      own_client = *built;
    }
    StageProgress download_progress(app, stages::kPackDownload);
    Status fetched = download_file(own_client ? *own_client : client, address.address, archive,
                                   download_progress, ctx.size, ctx.sha256, &written_sha256);
    if (!fetched) {
      // The server announced another size than the feed's: the archive is not the one the feed
      // describes, which the player hears as the size check's sentence.
      const std::string& detail = fetched.error().detail;
      if (ctx.size != 0 && detail.starts_with(kServerSizeDetail)) {
        return make_error("Архив сборки скачался не полностью или подменён: размер " +
                          detail.substr(kServerSizeDetail.size()) + " вместо " +
                          std::to_string(ctx.size) + ". Попробуй ещё раз.");
      }
      return fetched.error();
    }
  }

  if (ctx.size != 0) {
    const uint64_t length = fs::file_size(archive, ec);
    const uint64_t found = ec ? 0 : length;
    if (found != ctx.size) {
      fs::remove(archive, ec);
      return make_error("Архив сборки скачался не полностью или подменён: размер " +
                        std::to_string(found) + " вместо " + std::to_string(ctx.size) +
                        ". Попробуй ещё раз.");
    }
  }

  if (std::optional<std::string> expected = normalize_hex_digest(ctx.sha256, 64)) {
    StageProgress check_progress(app, stages::kPackCheck);
    check_progress.begin();
    std::optional<std::string> actual;
    if (written_sha256.empty()) {
      actual = hash_archive(archive, check_progress);
    } else {
      // Taken while the archive was written: reading it again would give the same digest.
      actual = written_sha256;
      const uint64_t length = fs::file_size(archive, ec);
      if (!ec) check_progress.step(length, length);
    }
    if (!actual || *actual != *expected) {
      fs::remove(archive, ec);
      return make_error(
          std::string(kBadDigest),
          "SHA-256 архива " + actual.value_or("(не прочитан)") + " вместо " + *expected);
    }
  }

  StageProgress extract_progress(app, stages::kPackExtract);
  return extract_pack_archive(archive, extract_dir, stamp_file, stamp, extract_progress);
}

}  // namespace veltrin
