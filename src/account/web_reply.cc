#include "account/web_reply.h"

#include "config/config.h"
#include "net/http_failure.h"
#include "net/web_service.h"

namespace veltrin {

std::string web_base_url() {
  LauncherConfig config = load_launcher_config();
  return normalize_base_url(get_string(config, "site_url").value_or(""));
}

std::string yggdrasil_api_url() { return web_base_url() + "/api/yggdrasil"; }

Result<json> read_web_reply(const HttpResult<HttpReply>& reply, std::string_view failure_text) {
  if (!reply.ok()) return make_error(http_error_text(reply.error()), reply.error().debug);
  if (reply->body_error) {
    return make_error(site_error_message(reply->body_error->text), reply->body_error->debug);
  }
  auto doc = read_json_document(reply->body);
  if (!doc && doc.error().kind == JsonReadError::Kind::kTooLarge) {
    // Worded as a reply past the byte cap is.
    return make_error(site_error_message(http_failure_phrase(HttpFailure::too_large)),
                      "HTTP " + std::to_string(reply->status) + ": " + doc.error().what);
  }
  if (!doc) {
    // An HTML page (a proxy's error page, a maintenance notice) or other bytes in place of the
    // reply: the player reads that it came in the wrong form, the log where it broke off.
    return make_error(site_error_message(std::string(kReplyNotJson)),
                      "HTTP " + std::to_string(reply->status) +
                          ": reply body is not valid JSON at byte " +
                          std::to_string(doc.error().byte));
  }
  const bool success = reply->status >= 200 && reply->status <= 299 && doc->is_object() &&
                       get_bool(*doc, "ok") == true;
  if (!success) {
    if (doc->is_object()) {
      if (auto error = get_string(*doc, "error")) return make_error(*error);
    }
    return make_error(std::string(failure_text), "HTTP " + std::to_string(reply->status));
  }
  return std::move(doc).value();
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only at the end of the last group, and only its last one or two symbols.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (pad == 2) {
      if ((bits & 0xFFFF) != 0) return std::nullopt;  // unused bits must be zero
    } else if (pad == 1) {
      if ((bits & 0xFF) != 0) return std::nullopt;
      out += static_cast<char>((bits >> 8) & 0xFF);
    } else {
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
    }
  }
  return out;
}

}  // namespace veltrin
