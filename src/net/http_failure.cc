/*
 * Sorts a libcurl result into a failure class and puts such a class, or an HTTP status, into the
 * Russian words the player reads. Player text and log text are kept apart: a sentence is given at
 * most a host and a redirect cause, while the full address and curl's own words go only into the
 * second argument of `make_error`. `request_failure`, `status_failure` and `too_large_failure`
 * join the two: they choose the host to name, have the sentence built around it and pair it with
 * the log line.
 */
#include "net/http_failure.h"

#include <curl/curl.h>
#include <errno.h>

#include "security/url.h"

namespace veltrin {
namespace {

// " host" to follow a noun, or nothing when the host is unknown.
std::string named(std::string_view host) {
  // The blank travels with the host, so a sentence reads well either way: for "h:8080" the noun
  // becomes "Сервер h:8080", and for an empty host it stays "Сервер" with no double blank before
  // the next word.
  return host.empty() ? std::string() : " " + std::string(host);
}

// Begins with a blank because it is appended straight after a full stop.
constexpr std::string_view kCheckConnection =
    " Проверь подключение к интернету и попробуй ещё раз.";

}  // namespace

// The curl code alone settles most classes. `os_errno` counts only in the connect group, the
// broken group and the default, where ETIMEDOUT turns the result into a time-out: CURLE_RECV_ERROR
// is `timeout` with ETIMEDOUT but `broken` with ECONNRESET.
HttpFailure classify_curl_code(int code, std::string_view error_buffer, long os_errno) {
  // `code` comes in as a plain int so that the header needs no curl include; a value without a
  // case here ends in the default.
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::name;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_NO_CONNECTION_AVAILABLE:
    case CURLE_PROXY:
      // The system's own TCP connect can give up before curl's timer does. Curl then reports a
      // failed connect, and only the OS error shows that the server was silent rather than
      // refusing.
      return os_errno == ETIMEDOUT ? HttpFailure::timeout : HttpFailure::connect;
    // Kept apart from the connect group because the advice differs: a wrong computer clock makes a
    // good certificate look expired, so the player is told to check date and time.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpFailure::certificate;
    // The split rests on curl's wording: "Operation too slow. Less than 1024 bytes/sec..." becomes
    // `too_slow`, while "Connection timed out after..." or an empty buffer becomes `timeout`.
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl's low-speed limit ends a transfer with the same code as a time-out.
      return error_buffer.find("too slow") != std::string_view::npos ? HttpFailure::too_slow
                                                                     : HttpFailure::timeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_CHUNK_FAILED:
      // An established connection can also end in ETIMEDOUT, when the peer stops acknowledging
      // data or keep-alive probes; that is reported as silence, not as a break.
      return os_errno == ETIMEDOUT ? HttpFailure::timeout : HttpFailure::broken;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpFailure::too_large;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailure::redirect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpFailure::invalid_url;
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_NOT_BUILT_IN:
      return HttpFailure::client;
    // Curl returns these when one of our callbacks refuses data or asks to abort, so the transfer
    // ended on this side and the network is not blamed.
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpFailure::stopped;
    default:
      return os_errno == ETIMEDOUT ? HttpFailure::timeout : HttpFailure::other;
  }
}

// The phrases start in lower case and have no full stop, since callers put their own words in
// front of them.
std::string http_failure_phrase(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::connect:
      return "не удалось подключиться к серверу";
    case HttpFailure::name:
      return "сервер не найден";
    case HttpFailure::certificate:
      return "сертификат сервера не прошёл проверку";
    case HttpFailure::timeout:
      return "сервер не ответил вовремя";
    case HttpFailure::too_slow:
      return "загрузка шла слишком медленно";
    case HttpFailure::broken:
      return "соединение оборвалось";
    case HttpFailure::too_large:
      return "ответ сервера слишком большой";
    case HttpFailure::redirect:
      return "недопустимое перенаправление";
    case HttpFailure::invalid_url:
      return "неверный адрес";
    case HttpFailure::client:
      return "не удалось начать сетевой запрос";
    case HttpFailure::stopped:
      return "чтение ответа остановлено";
    // `other` leaves the switch for the general phrase below, which also serves a value outside
    // the enum. With no `default` label, compilers can warn when a new class has no text.
    case HttpFailure::other:
      break;
  }
  return "ошибка сети";
}

// The closing advice follows who can act: check the connection for `connect`, `name`, `too_slow`
// and `broken`, try later for `timeout` and `too_large`, write to the administration for
// `redirect` and `invalid_url`, restart the launcher for `client`. A new class needs the same
// choice.
std::string http_failure_sentence(HttpFailure failure, std::string_view host,
                                  std::string_view cause) {
  const std::string h = named(host);
  switch (failure) {
    case HttpFailure::connect:
      return "Не удалось подключиться к серверу" + h + "." + std::string(kCheckConnection);
    case HttpFailure::name:
      return "Не удалось найти сервер" + h + ": такого имени нет в сети." +
             std::string(kCheckConnection);
    case HttpFailure::certificate:
      return "Сертификат сервера" + h +
             " не прошёл проверку, соединению нельзя доверять. Проверь дату и время на "
             "компьютере и попробуй ещё раз.";
    case HttpFailure::timeout:
      return "Сервер" + h + " не ответил вовремя. Попробуй ещё раз позже.";
    case HttpFailure::too_slow:
      return "Загрузка с сервера" + h + " шла слишком медленно и была прервана." +
             std::string(kCheckConnection);
    case HttpFailure::broken:
      return "Соединение с сервером" + h + " оборвалось." + std::string(kCheckConnection);
    case HttpFailure::too_large:
      return "Сервер" + h + " прислал ответ больше ожидаемого. Попробуй ещё раз позже.";
    case HttpFailure::redirect:
      // With a cause the sentence ends "...недопустимый адрес (редирект не на https)."; without
      // one the brackets go too.
      return "Сервер" + h + " перенаправил загрузку на недопустимый адрес" +
             (cause.empty() ? std::string() : " (" + std::string(cause) + ")") +
             ". Напиши администрации.";
    case HttpFailure::invalid_url:
      return "Неверный адрес загрузки с сервера" + h + ". Напиши администрации.";
    case HttpFailure::client:
      return "Не удалось начать загрузку с сервера" + h +
             ". Перезапусти лаунчер и попробуй ещё раз.";
    case HttpFailure::stopped:
      return "Загрузка с сервера" + h + " остановлена.";
    case HttpFailure::other:
      break;
  }
  return "Не удалось получить данные с сервера" + h + "." + std::string(kCheckConnection);
}

// The groups tested do not overlap, so their order is free. The last sentence takes whatever
// remains, such as 400, 408 or a 3xx reply that was not followed.
std::string http_status_sentence(int status, std::string_view host) {
  const std::string h = named(host);
  const std::string code = " (ошибка " + std::to_string(status) + ")";
  if (status == 404 || status == 410) {
    return "На сервере" + h + " нет нужного файла" + code +
           ". Попробуй позже; если повторится — напиши администрации.";
  }
  if (status == 401 || status == 403) {
    return "Сервер" + h + " не дал доступа к файлу" + code + ". Напиши администрации.";
  }
  if (status == 429) {
    return "Сервер" + h + " просит подождать: слишком много запросов" + code +
           ". Попробуй через несколько минут.";
  }
  if (status >= 500 && status <= 599) {
    return "Сервер" + h + " сейчас не работает" + code + ". Попробуй позже.";
  }
  return "Сервер" + h + " отказал в загрузке" + code + ". Попробуй позже.";
}

// An address that does not parse gives an empty host rather than an error, and the sentence then
// simply names no server.
std::string address_host(std::string_view address) {
  const std::optional<Url> url = parse_url(address);
  return url ? url_host(*url) : std::string();
}

// The port is printed whenever the parsed URL carries one, so leaving out a default port depends
// on the parser having dropped it.
std::string url_host(const Url& url) {
  if (!url.host || url.host->empty()) return {};
  std::string out = *url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

// After a redirect from A to B that fails at B, the sentence names B while the log line starts
// with the address first asked for, A. The address is parsed only when the error has no host, and
// `text` fills in for an empty `debug`.
Error request_failure(std::string_view address, const HttpError& error) {
  const std::string host = error.host.empty() ? address_host(address) : error.host;
  return make_error(http_failure_sentence(error.failure, host, error.cause),
                    std::string(address) + ": " + (error.debug.empty() ? error.text : error.debug));
}

// The log line keeps the address asked for even when another one answered: a 404 from B after a
// redirect from A names B to the player and logs A with "HTTP 404 Not Found".
Error status_failure(std::string_view address, int status, std::string_view answered_by) {
  // The host that answered, when that address names one; else the one asked.
  std::string host = address_host(answered_by);
  if (host.empty()) host = address_host(address);
  return make_error(http_status_sentence(status, host),
                    std::string(address) + ": HTTP " + http_status_text(status));
}

Error too_large_failure(std::string_view address, std::string_view detail) {
  return make_error(http_failure_sentence(HttpFailure::too_large, address_host(address)),
                    std::string(address) + ": " + std::string(detail));
}

std::string http_status_text(int status) {
  struct Reason {
    int status;
    const char* text;
  };
  static constexpr Reason kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A plain scan, so the table's ascending order is for readers only; a code must appear once, as
  // the first match wins.
  for (const Reason& r : kReasons) {
    if (r.status == status) return std::to_string(status) + " " + r.text;
  }
  // The number stays in the text, so the log still tells which code came: 299 gives "299 <unknown
  // status code>".
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace veltrin
