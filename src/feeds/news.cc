/*
 * Each try picks an address, follows the redirects itself in one loop and leaves its outcome in
 * the shared launcher state: a new list with an empty error text, or an error text alone. The
 * retry loop gets no return value from a try; it reads that text back, and empty means stop.
 */
#include "feeds/news.h"

#include <thread>

#include "core/builtin.h"
#include "core/clock.h"
#include "core/launcher_state.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "feeds/news_document.h"
#include "net/http_client.h"
#include "net/http_failure.h"
#include "security/input_checks.h"
#include "security/url.h"

namespace veltrin {
namespace {

// Counts requests, not redirects: the first one plus nine followed, so a usable redirect in the
// tenth reply is an error.
constexpr int kMaxRequests = 10;

// Location values with bytes outside visible ASCII (tab allowed) are not followed.
bool usable_location(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

void set_failure_text(const std::string& message) { set_news_error_text("Новости: " + message); }

}  // namespace

// Only the present host is compared, so a chain that leaves `first_host` and comes back carries
// the token again. The entries of `github_hosts` are compared as they stand with a lower-cased
// host.
bool wants_code_hosting_token(const Url& current, const std::string& first_host) {
  if (builtin().github_api_token.empty()) return false;
  std::string host = ascii_lower(current.host.value_or(""));
  if (host != first_host) return false;
  auto checked = require_https_url(current.href());
  if (!checked || checked->port) return false;
  for (const std::string& h : builtin().github_hosts) {
    if (host == h) return true;
  }
  return false;
}

std::string news_address(const LauncherConfig& config) {
  if (auto configured = get_string(config, "news_url")) {
    std::string url = trim_ws_copy(*configured);
    const std::string& github = builtin().github_web_domain;
    // The domain is searched for in the whole address, so one that has it only in its path or
    // query also gives way to the built-in address. Without the emptiness test an empty domain
    // would be found in every address and rule them all out.
    bool github_page = !github.empty() && url.find(github) != std::string::npos;
    if (!url.empty() && !github_page && require_https_url(url)) return url;
  }
  return builtin().web_base_url + "/api/news.php";
}

void refresh_news_once(const LauncherConfig& config, const NewsRefreshOptions& options) {
  std::string address = news_address(config);
  HttpClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.total_timeout = options.total_timeout;
  // The client must hand redirects back, because the loop checks the scheme and decides on the
  // token anew for each hop.
  client_options.redirects = RedirectPolicy::none();
  client_options.ca_file = options.ca_file;
  auto client = HttpClient::build(client_options);
  if (!client) {
    set_news_error_text(client.error().text);
    return;
  }

  auto first = parse_url(address);
  if (!first) return set_failure_text("неверная ссылка");
  const std::string first_host = ascii_lower(first->host.value_or(""));
  Url current = *first;
  for (int request = 1;; ++request) {
    if (current.scheme != "https") return set_failure_text("разрешены только https-ссылки");
    HttpRequest get = HttpRequest::get(current.href());
    get.header("Accept", "application/json");
    if (wants_code_hosting_token(current, first_host)) {
      get.header("Authorization", "Bearer " + builtin().github_api_token);
      get.header("X-GitHub-Api-Version", "2022-11-28");
    }
    auto reply = client.value()->send(get);
    if (!reply) return set_failure_text(reply.error().text);

    if (reply->status >= 300 && reply->status <= 399) {
      auto location = reply->header("Location");
      // A 3xx reply without a usable Location is not followed; it drops to the status check below
      // and fails as an HTTP status.
      if (location && usable_location(*location)) {
        auto next = parse_url(*location, &current);
        if (!next) return set_failure_text("неверный адрес редиректа");
        if (request == kMaxRequests) return set_failure_text("слишком много редиректов");
        current = std::move(*next);
        continue;
      }
    }
    // Tested only after the redirect branch, so a broken body does not stop a redirect that can be
    // followed.
    if (reply->body_error) return set_failure_text(reply->body_error->text);
    if (reply->status < 200 || reply->status > 299) {
      return set_failure_text("HTTP " + http_status_text(reply->status));
    }
    bool too_large = false;
    auto list = parse_news_response(to_utf8_lossy(reply->body), &too_large);
    if (!list) {
      return set_failure_text(too_large ? http_failure_phrase(HttpFailure::too_large)
                                        : "сайт не отдал список");
    }
    // Reached only with a parsed list, so no failure path touches the cache; clearing the text
    // then ends the retries.
    set_news_cache(std::move(*list));
    set_news_error_text("");
    return;
  }
}

void run_news_refresh(AppHandle& app, const NewsRefreshOptions& options) {
  for (std::chrono::seconds wait : kNewsWaits) {
    pause_for(wait);
    refresh_news_once(options.load_config(), options);
    if (options.emit_state) {
      options.emit_state(app);
    } else {
      emit_launcher_state(app);
    }
    // Comes after the event, so the good try and the last failed one are announced too.
    if (news_error_text().empty()) return;
  }
}

}  // namespace veltrin
