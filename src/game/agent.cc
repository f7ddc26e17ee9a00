/*
 * Provides the authlib-injector jar from a cache folder, downloading it when the copy there is
 * absent or does not match. The SHA-256 is compared with the built-in value before reuse and again
 * after a download, so a path is returned only on a match.
 */
#include "game/agent.h"

#include <system_error>

#include "core/builtin.h"
#include "core/file_io.h"
#include "download/batch.h"
#include "download/download_file.h"
#include "game/code_address.h"
#include "security/digest.h"

namespace veltrin {

namespace fs = std::filesystem;

Result<fs::path> ensure_authlib_injector(const fs::path& cache_dir) {
  const fs::path jar = cache_dir / "authlib-injector.jar";
  const std::string& expected = builtin().agent_sha256;
  if (is_regular_file_following_links(jar)) {
    if (sha256_file_hex(jar) == expected) return jar;
    // A mismatching copy is removed and then handled like a missing one.
    remove_quietly(jar);
  }

  const std::string address = builtin().agent_url;
  if (Status https = require_https_code_address(address); !https) {
    return make_error("Не удалось скачать authlib-injector: " + https.error().message,
                      https.error().detail);
  }
  Result<HttpClient::Ptr> client = build_http_client();
  if (!client) return client.error();
  std::error_code ec;
  fs::create_directories(cache_dir, ec);  // a failure shows in the download's own error
  if (Result<uint64_t> fetched = download_verified_sha1(**client, address, jar, std::nullopt);
      !fetched) {
    return make_error("Не удалось скачать authlib-injector: " + fetched.error().message,
                      fetched.error().detail);
  }
  // The download was given std::nullopt instead of a hash, so this comparison decides; a
  // mismatching file is removed and not left in the cache.
  if (sha256_file_hex(jar) == expected) return jar;
  remove_quietly(jar);
  return make_error(
      "authlib-injector повреждён или подменён: SHA-256 не совпал. Попробуй ещё раз.");
}

}  // namespace veltrin
