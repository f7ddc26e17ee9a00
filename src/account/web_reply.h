// Shared pieces of the account operations: the web service's addresses, the reading of a login
// or upload reply and the strict Base64 decoder of skin uploads (the nick and UUID rules are in
// security/input_checks.h).
//
// Pure functions apart from `web_base_url`/`yggdrasil_api_url`, which read the launcher
// configuration afresh; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "net/http_client.h"
#include "security/input_checks.h"

namespace veltrin {

// The web service's base address: the configuration's "site_url" when it is a usable https base,
// else the built-in one; without a trailing "/".
std::string web_base_url();
// The authentication service's root: the base followed by "/api/yggdrasil".
std::string yggdrasil_api_url();

// What follows "Ответ сайта: " when a reply's body is not JSON at all.
inline constexpr std::string_view kReplyNotJson = "пришёл не в том виде, попробуйте ещё раз позже";

// Reads a login or upload reply: the body must be JSON whatever the status ("Ответ сайта: {}"
// otherwise, with kReplyNotJson or the client's text); success is a 2xx status with "ok" the JSON
// boolean true. A failed request gives `http_error_text`; a reply without success its "error"
// string, else `failure_text`. Returns the reply object on success.
Result<json> read_web_reply(const HttpResult<HttpReply>& reply, std::string_view failure_text);

// Standard Base64 (RFC 4648 alphabet) with exact "=" padding, the length a multiple of four, no
// white space and zero unused bits in the last symbol; nullopt for anything else.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace veltrin
