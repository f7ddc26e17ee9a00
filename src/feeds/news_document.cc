/*
 * Turns the text of a news reply into a JSON array, unwrapping base64 content as often as it is
 * nested. parse_news_response picks the list by the document's shape and calls itself on decoded
 * content; decode_base64_lenient supplies those bytes, turning each symbol into six bits through
 * base64_value. A refusal at any depth comes back as an empty optional.
 */
#include "feeds/news_document.h"

#include "core/text.h"

namespace veltrin {
namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<json> parse_news_response(std::string_view text, bool* too_large) {
  auto doc = read_json_document(trim_ws(text));
  if (!doc) {
    // Written only when reading fails, so the caller has to initialise the flag: a refusal by
    // shape leaves it as it was.
    if (too_large != nullptr) *too_large = doc.error().kind == JsonReadError::Kind::kTooLarge;
    return std::nullopt;
  }
  if (doc->is_array()) return std::move(*doc);
  if (!doc->is_object()) return std::nullopt;
  if (auto items = doc->find("items"); items != doc->end() && items->is_array()) {
    return std::move(*items);
  }
  if (doc->contains("title") || doc->contains("text")) return json::array({std::move(*doc)});
  auto encoding = get_string(*doc, "encoding");
  auto content = get_string(*doc, "content");
  if (encoding == "base64" && content) {
    // Each level of nesting is a quarter shorter than the one holding it, so this recursion is
    // bounded by the document's length.
    auto bytes = decode_base64_lenient(*content);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return parse_news_response(*bytes, too_large);
  }
  return std::nullopt;
}

std::optional<std::string> decode_base64_lenient(std::string_view input) {
  std::string out;
  out.reserve(input.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int symbols = 0;
  for (char ch : input) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '=') continue;
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // Four symbols fill 24 bits, which make three bytes: "TWFu" is 19, 22, 5, 46 and gives 77, 97,
    // 110, that is "Man".
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++symbols == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>((group >> 8) & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      symbols = 0;
    }
  }
  // One symbol holds six bits, too few for a byte.
  if (symbols == 1) return std::nullopt;
  // Two symbols hold 12 bits, one byte and four spare bits: "TQ" is 19, 16, so 1232 >> 4 gives 77,
  // "M".
  if (symbols == 2) out.push_back(static_cast<char>(group >> 4));
  if (symbols == 3) {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>((group >> 2) & 0xFF));
  }
  return out;
}

}  // namespace veltrin
