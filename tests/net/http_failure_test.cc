/*
 * Checks how curl results and HTTP statuses become Russian sentences for the player and a
 * technical detail for the log. A curl code, its message buffer and the OS errno are classified
 * into an HttpFailure, which then yields either a sentence naming the host or a phrase without it;
 * a status goes straight to its sentence. The last test builds whole Error values and compares
 * them with those same sentence functions, so the wording itself is pinned mainly by the tables in
 * the first two tests.
 */
#include "net/http_failure.h"

#include <curl/curl.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "net/http_client.h"

namespace veltrin {
namespace {

// Must stay the host and port of kAddress: the last test compares messages built from the address
// with sentences built from this. The port is part of it because 8443 is not the https default.
constexpr std::string_view kHost = "mirror.veltrin.test:8443";
constexpr std::string_view kAddress = "https://mirror.veltrin.test:8443/v1/objects/3579/client.jar";

// The sentence names the host, and once the host is taken out no Latin letter is left.
void expect_russian_with_host(std::string sentence) {
  // A failed ASSERT leaves only this helper, so the calling test goes on to its next check. It
  // must precede the erase, which throws when given npos.
  const size_t at = sentence.find(kHost);
  ASSERT_NE(at, std::string::npos) << sentence;
  sentence.erase(at, kHost.size());
  // The text is compared byte by byte. In UTF-8 each byte of a Cyrillic letter is 0x80 or above,
  // so none can fall into these ASCII ranges; digits and punctuation pass as well.
  EXPECT_TRUE(std::none_of(sentence.begin(), sentence.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  })) << sentence;
}

TEST(HttpFailure, EveryCurlResultClassReadsAsARussianSentenceNamingTheHost) {
  // The code alone does not decide the class. CURLE_COULDNT_CONNECT is connect with ECONNREFUSED
  // but timeout with ETIMEDOUT, and the two CURLE_OPERATION_TIMEDOUT rows differ only in their
  // buffer text. ECONNRESET does not decide it either: during the TLS handshake it means connect,
  // while receiving it means broken.
  const struct Case {
    CURLcode code;
    const char* buffer;
    // Zero stands for no OS error, so those rows rest on the code and the buffer.
    long os_errno;
    HttpFailure want;
    const char* meaning;  // a word of the sentence that carries its meaning
  } cases[] = {
      {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1: Connection refused",
       ECONNREFUSED, HttpFailure::connect, "подключиться"},
      {CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: Connection reset by peer", ECONNRESET,
       HttpFailure::connect, "подключиться"},
      {CURLE_COULDNT_CONNECT, "Failed to connect: Connection timed out", ETIMEDOUT,
       HttpFailure::timeout, "вовремя"},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: mirror.veltrin.test", 0,
       HttpFailure::name, "найти сервер"},
      {CURLE_PEER_FAILED_VERIFICATION,
       "SSL certificate problem: unable to get local issuer certificate", 0,
       HttpFailure::certificate, "Сертификат"},
      {CURLE_SSL_CACERT_BADFILE, "error setting certificate file", 0, HttpFailure::certificate,
       "Сертификат"},
      {CURLE_OPERATION_TIMEDOUT, "Connection timed out after 15001 milliseconds", 0,
       HttpFailure::timeout, "вовремя"},
      {CURLE_OPERATION_TIMEDOUT,
       "Operation too slow. Less than 1024 bytes/sec transferred the last 30 seconds", 0,
       HttpFailure::too_slow, "медленно"},
      {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", ECONNRESET, HttpFailure::broken,
       "оборвалось"},
      {CURLE_PARTIAL_FILE, "transfer closed with 100 bytes remaining to read", 0,
       HttpFailure::broken, "оборвалось"},
      {CURLE_GOT_NOTHING, "Empty reply from server", 0, HttpFailure::broken, "оборвалось"},
      {CURLE_SEND_ERROR, "Send failure: Broken pipe", EPIPE, HttpFailure::broken, "оборвалось"},
      {CURLE_HTTP2_STREAM, "HTTP/2 stream 1 was not closed cleanly", 0, HttpFailure::broken,
       "оборвалось"},
      {CURLE_UNSUPPORTED_PROTOCOL, "Protocol \"ftp\" not supported", 0, HttpFailure::invalid_url,
       "адрес"},
      {CURLE_OUT_OF_MEMORY, "", 0, HttpFailure::client, "Перезапусти"},
      {CURLE_FILESIZE_EXCEEDED, "", 0, HttpFailure::too_large, "больше"},
      {CURLE_ABORTED_BY_CALLBACK, "", 0, HttpFailure::stopped, "остановлена"},
      {CURLE_BAD_FUNCTION_ARGUMENT, "", 0, HttpFailure::other, "данные"},
  };
  for (const Case& c : cases) {
    // The buffer is traced along with the number because some codes appear in more than one row.
    SCOPED_TRACE(std::to_string(int(c.code)) + " " + c.buffer);
    const HttpFailure failure = classify_curl_code(int(c.code), c.buffer, c.os_errno);
    EXPECT_EQ(failure, c.want);
    // Built from the class actually returned, not from the wanted one, so a wrong classification
    // can also fail the meaning check below.
    const std::string sentence = http_failure_sentence(failure, kHost);
    expect_russian_with_host(sentence);
    EXPECT_NE(sentence.find(c.meaning), std::string::npos) << sentence;
    // The phrase for texts with words of their own in front is Russian too, and names no host.
    const std::string phrase = http_failure_phrase(failure);
    // Nothing is cut out first here, so a host name slipping into the phrase would fail on its
    // Latin letters.
    EXPECT_TRUE(std::none_of(phrase.begin(), phrase.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    })) << phrase;
  }
  // A refused redirect says why.
  const std::string redirect =
      http_failure_sentence(HttpFailure::redirect, kHost, "редирект не на https");
  // The reason itself contains the Latin word "https", so only the text before it is checked. This
  // also requires the host to stand ahead of the reason. The next check covers the reason whole,
  // with its brackets.
  expect_russian_with_host(redirect.substr(0, redirect.find("https")));
  EXPECT_NE(redirect.find("(редирект не на https)"), std::string::npos) << redirect;
}

TEST(HttpFailure, StatusesReadWithTheirMeaningAndCode) {
  // Statuses share wording in groups: 404 with 410, 401 with 403, and the three 5xx rows. The
  // rest, among them 302 and 418, get the same general refusal as 400, which is why the number has
  // to be in the sentence too.
  const struct Case {
    int status;
    const char* meaning;
  } cases[] = {
      {404, "нет нужного файла"}, {410, "нет нужного файла"}, {403, "не дал доступа"},
      {401, "не дал доступа"},    {429, "слишком много"},     {500, "не работает"},
      {502, "не работает"},       {503, "не работает"},       {400, "отказал"},
      {302, "отказал"},           {418, "отказал"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string sentence = http_status_sentence(c.status, kHost);
    expect_russian_with_host(sentence);
    EXPECT_NE(sentence.find(c.meaning), std::string::npos) << sentence;
    EXPECT_NE(sentence.find("(ошибка " + std::to_string(c.status) + ")"), std::string::npos)
        << sentence;
  }
}

TEST(HttpFailure, ThePlayerGetsTheSentenceAndTheLogGetsTheAddressAndCurlsWords) {
  // The text field holds the phrase without a host, yet the expected message is the full sentence,
  // so request_failure has to work from the failure class and the host in the address.
  HttpError refused;
  refused.failure = HttpFailure::connect;
  refused.text = http_failure_phrase(HttpFailure::connect);
  refused.debug =
      "curl error 7 (Couldn't connect to server): Failed to connect to mirror.veltrin.test port "
      "8443 after 0 ms: Connection refused [Connection refused (os error 111)]";
  const Error e = request_failure(kAddress, refused);
  EXPECT_EQ(e.message, http_failure_sentence(HttpFailure::connect, kHost));
  EXPECT_EQ(e.detail, std::string(kAddress) + ": " + refused.debug);

  // A status needs no HttpError: the message and the log detail, including the words "Not Found",
  // follow from the number and the address.
  const Error missing = status_failure(kAddress, 404);
  EXPECT_EQ(missing.message, http_status_sentence(404, kHost));
  EXPECT_EQ(missing.detail, std::string(kAddress) + ": HTTP 404 Not Found");

  // The host as the player knows it: the port only when it is not the scheme's own.
  const std::pair<const char*, const char*> hosts[] = {
      {"https://127.0.0.1:47445/v1/objects/x", "127.0.0.1:47445"},
      {"https://Files.Example.org:443/a?b=c", "files.example.org"},
      {"https://[::1]:8080/", "[::1]:8080"},
      {"not an address", ""},
  };
  // The table also shows that the host is lower-cased, that an IPv6 address keeps its brackets,
  // and that text which is no address gives an empty host, the value the check below passes as
  // unknown.
  for (const auto& [address, host] : hosts) EXPECT_EQ(address_host(address), host) << address;
  // An unknown host leaves the server unnamed rather than a gap in the sentence.
  EXPECT_EQ(http_failure_sentence(HttpFailure::timeout, ""),
            "Сервер не ответил вовремя. Попробуй ещё раз позже.");
}

}  // namespace
}  // namespace veltrin
