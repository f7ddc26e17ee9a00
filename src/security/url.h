// URL parsing after the WHATWG URL Standard, in the subset the launcher needs: absolute and
// relative references against a base, special and non-special schemes, user info, IPv4 hosts in
// all their historic forms (hex, octal, fewer than four parts), IPv6 hosts with the standard
// compressed serialisation, opaque hosts and paths, dot-segment removal, the standard
// percent-encode sets and the serialised href.
//
// Domain names go through UTS #46 processing (ICU, non-transitional, with the bidi and joiner
// checks) only when they are not plain ASCII or hold an "xn--" label; ASCII names are only
// lower-cased, as the standard allows. Not built: setters, the API's origin and search-params
// objects, validation-error reporting and non-UTF-8 query encodings.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {

struct Url {
  std::string scheme;    // lower-case, without the ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // Serialised host: a lower-case domain, dotted IPv4, "[...]" IPv6, an opaque host or "" (an
  // empty host, as in "file:///x"). None for URLs without authority ("mailto:x").
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // none when absent or equal to the scheme's default
  bool opaque_path = false;      // "mailto:x": the path is one string, not segments
  std::vector<std::string> path_segments;
  std::optional<std::string> query;     // without "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without "#"; "" for a bare "#"

  bool is_special() const;
  // The path as serialised ("/a/b", or the opaque path).
  std::string path() const;
  // The whole URL as serialised by the standard.
  std::string href() const;
};

// Parses `input` (UTF-8), relative to `base` when given. None when the text is not a valid URL.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Default port of a special scheme ("https" 443, ...), none for every other scheme.
std::optional<uint16_t> default_port_for_scheme(std::string_view scheme);

}  // namespace veltrin
