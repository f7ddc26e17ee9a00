// The news document the web service publishes, read into the list the page shows.
//
// Accepted shapes, tried in this order: an object with an "items" array (that array); an object
// with a "title" or "text" member (a list of that one object); an object whose "encoding" is
// "base64" and whose "content" is a string (the content decoded leniently, read as UTF-8 and
// parsed again by these rules, as a code-hosting contents API delivers a file); an array (as it
// is). Items themselves are not looked at. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace veltrin {

// The news list (always an array) of a document, or none when the document is refused;
// `too_large`, when given, is set when it was refused for holding more values than the reader
// takes (`kMaxJsonValues`), at any level of base64 content.
std::optional<json> parse_news_response(std::string_view text, bool* too_large = nullptr);

// Base64 as code-hosting services write it: white space (tab, LF, FF, CR, blank) and "=" are
// dropped wherever they stand; "+"/"-" and "/"/"_" are both accepted; unused low bits of the
// last symbol are ignored. None for any other byte or a single symbol left over at the end.
std::optional<std::string> decode_base64_lenient(std::string_view input);

}  // namespace veltrin
