/*
 * Builds the HTTP clients and words failed requests for the player. Both builders fill an
 * `HttpClientOptions` with a fixed connect time-out and the caller's total, in seconds, and return
 * the result of `HttpClient::build` unchanged, so a failed build reaches the caller.
 */
#include "net/web_service.h"

#include "core/clock.h"

namespace veltrin {
namespace {

std::chrono::milliseconds seconds_timeout(uint64_t n) {
  return clock_timeout(std::chrono::seconds(n));
}

}  // namespace

HttpResult<HttpClient::Ptr> build_plain_http_client(uint64_t total_timeout_s) {
  HttpClientOptions o;
  o.connect_timeout = seconds_timeout(5);
  o.total_timeout = seconds_timeout(total_timeout_s);
  o.redirects = RedirectPolicy::none();
  o.max_idle_connections = 1;
  return HttpClient::build(std::move(o));
}

HttpResult<HttpClient::Ptr> build_http_client_strict(uint64_t total_timeout_s) {
  HttpClientOptions o;
  o.connect_timeout = seconds_timeout(10);
  o.total_timeout = seconds_timeout(total_timeout_s);
  o.redirects = https_only_redirect_policy(5);
  o.tcp_nodelay = true;
  o.max_idle_connections = 1;
  return HttpClient::build(std::move(o));
}

RedirectPolicy https_only_redirect_policy(unsigned limit) {
  return RedirectPolicy::https_only(limit);
}

std::string http_error_text(const HttpError& error) {
  // Time-outs are sorted out first because their sentence leaves out the client's text; other
  // failures carry it after the colon.
  if (error.is_timeout()) return "Сайт не ответил вовремя, попробуйте ещё раз";
  return "Сайт недоступен: " + error.text;
}

std::string site_error_message(const std::string& client_text) {
  return "Ответ сайта: " + client_text;
}

}  // namespace veltrin
