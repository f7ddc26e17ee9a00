#include "provision/agent.h"

#include <system_error>

#include "core/builtin.h"
#include "core/file_io.h"
#include "download/download_verified.h"
#include "net/install_client.h"
#include "provision/code_address.h"

namespace veltrin {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kAgentNotFetched = "Не удалось скачать authlib-injector: ";
// The agent's size is never stated; the real jar is about 0.3 MB.
constexpr uint64_t kAgentCap = uint64_t{16} << 20;
}  // namespace

Result<fs::path> ensure_authlib_injector(const fs::path& cache_dir,
                                         const std::function<void()>& before_fetch) {
  const fs::path jar = cache_dir / "authlib-injector.jar";
  const ExpectedFile expected{std::nullopt, builtin().agent_sha256, std::nullopt, {}, kAgentCap};
  // A folder or link at the jar's name is no agent: it goes before the jar is judged.
  if (Status way = clear_file_name(jar); !way) return way.error();
  if (is_regular_file_following_links(jar)) {
    if (file_matches(jar, expected)) return jar;
    remove_quietly(jar);
  }
  if (before_fetch) before_fetch();

  const std::string address = builtin().agent_url;
  if (Status https = require_https_code_address(address); !https) {
    return make_error(std::string(kAgentNotFetched) + https.error().message, https.error().detail);
  }
  Result<HttpClient::Ptr> client = build_http_client();
  if (!client) return client.error();
  std::error_code ec;
  fs::create_directories(cache_dir, ec);  // a failure shows in the download's own error
  VerifyOptions checks;
  checks.road = FetchRoad::kRetried;
  checks.words.fetch_prefix = std::string(kAgentNotFetched);
  checks.words.digest =
      "authlib-injector повреждён или подменён: SHA-256 не совпал. Попробуй ещё раз.";
  if (Status fetched = download_verified(**client, address, jar, expected, checks); !fetched)
    return fetched.error();
  return jar;
}

}  // namespace veltrin
