// How a failed request reads: every transport failure and unwanted HTTP status as one Russian
// sentence naming the server's host, made here and nowhere else, and the technical line that
// goes to "launcher.log" beside it (the address, curl's code and words, the HTTP status).
//
// The HTTP client classifies each failure when it happens (`classify_curl_code` for libcurl's
// results, its own time-outs, redirect refusals and limits) and keeps the class in
// `HttpError::failure`; callers that show a failure to the player turn it into an `Error` with
// `request_failure` or `status_failure`. The failure value itself (`HttpError`) and a status's
// text (`http_status_text`) are defined here, so this unit needs nothing of the client. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "security/url.h"

namespace veltrin {

enum class HttpFailure {
  connect,      // refused, unreachable, or the TLS handshake failed
  name,         // the host name was not found
  certificate,  // the server's certificate is not trusted
  timeout,      // no answer (or no next byte) in time
  too_slow,     // a low-speed limit stopped the transfer
  broken,       // the connection broke off or was reset
  too_large,    // the reply is longer than the caller takes
  redirect,     // the redirect policy refused the next address
  invalid_url,  // not a usable http(s) address
  client,       // the HTTP client itself could not start
  stopped,      // the caller stopped reading the reply
  other,
};

enum class HttpErrorKind {
  build,        // the client could not be built
  invalid_url,  // the address is not a usable http(s) URL
  connect,      // name lookup, TCP or TLS set-up failed
  timeout,      // a connect, head, body or read time-out passed
  redirect,     // the redirect policy stopped the chain; `cause` holds its message
  send,         // any other failure before the reply head arrived
  body,         // the reply body could not be read to its end
  aborted,      // the caller's body sink asked to stop, or the client's stop was requested
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::send;
  HttpFailure failure = HttpFailure::other;  // what the player is told
  std::string text;   // Russian phrase of `failure`; never contains the address
  std::string debug;  // fuller description for the log; may name the host, never the address
  std::string cause;  // redirect errors: the policy's message
  // "host" or "host:port" of the request that failed (after redirects, the last one contacted);
  // empty when the address did not parse.
  std::string host;

  bool is_timeout() const { return kind == HttpErrorKind::timeout; }
};

template <typename T>
using HttpResult = Result<T, HttpError>;

// The class of a libcurl result (`code` is a CURLcode). `error_buffer` is libcurl's message for
// the transfer: it tells a low-speed abort ("Operation too slow") from other time-outs.
// `os_errno` is the transfer's CURLINFO_OS_ERRNO (ETIMEDOUT makes a failed connect a time-out).
HttpFailure classify_curl_code(int code, std::string_view error_buffer, long os_errno);

// The short phrase without the host ("не удалось подключиться к серверу"), for texts that put
// their own words in front ("Сайт недоступен: ...").
std::string http_failure_phrase(HttpFailure failure);

// The player's sentence for a failure of a request to `host` (empty: the sentence names no
// server). `cause` is the redirect policy's message, used by `redirect` only.
std::string http_failure_sentence(HttpFailure failure, std::string_view host,
                                  std::string_view cause = {});

// The player's sentence for a reply with an unwanted `status`: its meaning (404 and 410: no such
// file; 401 and 403: no access; 429: too many requests; 5xx: the server fails) and the code.
std::string http_status_sentence(int status, std::string_view host);

// "host" or "host:port" (the port only when it is not the scheme's default) of an address; empty
// when the address does not parse or has no host.
std::string address_host(std::string_view address);
// The same for an address already parsed.
std::string url_host(const Url& url);

// "404 Not Found": the code, a blank and its standard reason phrase, or "<unknown status code>"
// in place of the phrase for a code without one.
std::string http_status_text(int status);

// A failed request to `address`: the sentence naming the host the failed request contacted (the
// error's, after redirects; else the address's), and for the log the address and
// the client's debug text (curl's code and words, the OS error).
Error request_failure(std::string_view address, const HttpError& error);

// A reply to `address` with a status the caller does not take: the sentence, and for the log
// "<address>: HTTP <code> <reason>". `answered_by`, when given, is the address that sent the reply
// (`HttpReplyHead::url`, the last of a redirect chain): the sentence names its host.
Error status_failure(std::string_view address, int status, std::string_view answered_by = {});

// A reply (or a document) from `address` longer than the caller takes: the too-large sentence of
// its host, and for the log "<address>: <detail>".
Error too_large_failure(std::string_view address, std::string_view detail);

}  // namespace veltrin
