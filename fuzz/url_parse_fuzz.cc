// Feeds arbitrary bytes to the URL parser, which reads feed, pack and redirect addresses. The
// input is an address, or a base and an address separated by one NUL byte (the parser drops no
// NUL, so the split takes nothing a single address could hold in a useful place).
//
// Beyond crashes it checks what the parser promises by design: a parsed URL serialises to an
// address that parses again, without a base, to the same URL with the same serialisation (so a
// checked address and the address passed on are one), and a port equal to the scheme's default
// is never kept. And what the HTTP client hands curl (the serialisation of an accepted http(s)
// address with a host, without its fragment) is read by curl's own URL parser, as a transfer
// reads it, with the same scheme, host and port, or refused: curl never contacts another host.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/url.h"

namespace {

bool same_url(const veltrin::Url& a, const veltrin::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
         a.host == b.host && a.port == b.port && a.opaque_path == b.opaque_path &&
         a.path_segments == b.path_segments && a.query == b.query && a.fragment == b.fragment;
}

// A part of curl's reading; none when curl has no such part.
std::optional<std::string> curl_part(CURLU* h, CURLUPart what, unsigned flags = 0) {
  char* part = nullptr;
  if (curl_url_get(h, what, &part, flags) != CURLUE_OK) return std::nullopt;
  std::string out = part;
  curl_free(part);
  return out;
}

void check_curl_reads_the_same(veltrin::Url url) {
  if ((url.scheme != "http" && url.scheme != "https") || !url.host || url.host->empty()) return;
  url.fragment.reset();
  const std::string href = url.href();
  CURLU* h = curl_url();
  if (h == nullptr) return;
  // The flags a transfer gives curl's parser for CURLOPT_URL.
  if (curl_url_set(h, CURLUPART_URL, href.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    const std::string port =
        std::to_string(url.port.value_or(*veltrin::default_port_for_scheme(url.scheme)));
    if (curl_part(h, CURLUPART_SCHEME) != url.scheme || curl_part(h, CURLUPART_HOST) != url.host ||
        curl_part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT) != port) {
      __builtin_trap();
    }
  }
  curl_url_cleanup(h);
}

void check_round_trip(const veltrin::Url& url) {
  const std::string href = url.href();
  std::optional<veltrin::Url> again = veltrin::parse_url(href);
  if (!again || !same_url(url, *again) || again->href() != href) __builtin_trap();
  if (url.port && url.port == veltrin::default_port_for_scheme(url.scheme)) __builtin_trap();
  check_curl_reads_the_same(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\0');
  if (cut == std::string_view::npos) {
    if (std::optional<veltrin::Url> url = veltrin::parse_url(text)) check_round_trip(*url);
    return 0;
  }
  std::optional<veltrin::Url> base = veltrin::parse_url(text.substr(0, cut));
  if (base) check_round_trip(*base);
  if (std::optional<veltrin::Url> url =
          veltrin::parse_url(text.substr(cut + 1), base ? &*base : nullptr)) {
    check_round_trip(*url);
  }
  return 0;
}
