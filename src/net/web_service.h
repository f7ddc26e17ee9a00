// The two blocking HTTP clients of the account code (login, logout, session check, skin upload),
// the shared https-only redirect policy, and the sentences that turn a failed web-service request
// into a message for the player.
//
// Every function here keeps no state of its own and may be called from any thread. The clients
// they build are `HttpClient`s (net/http_client.h) and are as thread-safe as those.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "net/http_client.h"

namespace veltrin {

// Connect 5 s, the given total time-out, redirects never followed (a 3xx reply is the reply).
HttpResult<HttpClient::Ptr> build_plain_http_client(uint64_t total_timeout_s);
// Connect 10 s, the given total time-out, https-only redirects with limit 5, TCP no-delay.
HttpResult<HttpClient::Ptr> build_http_client_strict(uint64_t total_timeout_s);

// Follows only to https targets and while the chain holds fewer than `limit` requests.
RedirectPolicy https_only_redirect_policy(unsigned limit);

// "Сайт не ответил вовремя, попробуйте ещё раз" for a time-out (connect or total), else
// "Сайт недоступен: " and the client's text, which never holds the address.
std::string http_error_text(const HttpError& error);
// "Ответ сайта: " and the client's text: a reply whose body could not be read or decoded.
std::string site_error_message(const std::string& client_text);

}  // namespace veltrin
