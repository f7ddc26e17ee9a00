#include "account/account_commands.h"

#include "account/web_reply.h"
#include "core/background_jobs.h"
#include "core/file_io.h"
#include "core/launcher_log.h"
#include "core/launcher_state.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "net/web_service.h"

namespace veltrin {
namespace {

constexpr size_t kMaxSkinBytes = 524288;

std::string trimmed_string(const json& obj, std::string_view key) {
  return trim_ws_copy(get_string(obj, key).value_or(""));
}

json member_or_empty(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? json("") : *it;
}

// A login reply refused for its member `key`: the player's sentence, and the member as the site
// sent it (cut short) in the log.
Error refused_reply(const char* text, const char* key, const json& body) {
  std::string sent = body[key].dump(-1, ' ', false, json::error_handler_t::replace);
  if (size_t cut = 80; sent.size() > cut) {
    while (cut > 0 && (static_cast<unsigned char>(sent[cut]) & 0xC0) == 0x80) --cut;
    sent = sent.substr(0, cut) + "…";
  }
  const std::string detail = std::string("login reply with a malformed ") + key + ": " + sent;
  append_launcher_log("вход: " + detail);
  return make_error(text, detail);
}

json answer_with_state() { return json{{"ok", true}, {"state", current_launcher_state()}}; }

// Asks the authentication service to invalidate a session; the outcome is never looked at.
void session_invalidate_thread(const std::string& url, const std::string& access_token,
                               const std::string& client_token) {
  auto client = build_plain_http_client(5);
  if (!client.ok()) return;
  (void)client.value()->send(
      HttpRequest::post_json(url, {{"accessToken", access_token}, {"clientToken", client_token}}));
}

}  // namespace

Result<json> account_login_command(const AppHandlePtr& /*app*/, const std::string& nick,
                                   const std::string& password) {
  const std::string name = trim_ws_copy(nick);
  if (!is_valid_nick(name)) return make_error("Ник: 3–16 символов, латиница, цифры и _");
  if (password.empty()) return make_error("Введи пароль");

  const std::string url = web_base_url() + "/api/login.php";
  auto client = build_http_client_strict(20);
  if (!client.ok()) return make_error(client.error().text, client.error().debug);
  auto reply =
      client.value()->send(HttpRequest::post_json(url, {{"nick", name}, {"password", password}}));
  Result<json> doc = read_web_reply(reply, "Не удалось войти");
  if (!doc.ok()) return doc.error();

  // A success without a usable access token would be stored as an empty session and reported
  // as a login; refuse it and keep the settings as they are.
  const json& body = doc.value();
  if (trim_ws(get_string(body, "accessToken").value_or("")).empty()) {
    return make_error("Не удалось войти", "login reply without an access token");
  }
  // The nick and the UUID become values of the game's command line: a reply whose nick breaks
  // the rule a typed nick keeps, or whose UUID is not one, is a malformed reply. A reply without
  // them leaves the typed nick and the offline UUID.
  if (auto reply_nick = get_string(body, "nick");
      reply_nick && !is_valid_nick(trim_ws(*reply_nick))) {
    return refused_reply("Сайт прислал неверный ник игрока", "nick", body);
  }
  if (auto it = body.find("uuid"); it != body.end()) {
    std::optional<std::string_view> uuid;
    if (it->is_string()) uuid = trim_ws(it->get_ref<const std::string&>());
    if (!uuid || (!uuid->empty() && !is_valid_uuid(*uuid))) {
      return refused_reply("Сайт прислал неверный UUID игрока", "uuid", body);
    }
  }
  // A session whose values would take "settings.json" past the cap it is read back under is
  // refused whole: nothing is stored, and the settings stay readable at the next start.
  bool fits = true;
  update_settings([&](Settings& s) {
    Settings signed_in = s;
    signed_in["username"] = get_string(body, "nick").value_or(name);
    signed_in["access_token"] = member_or_empty(body, "accessToken");
    signed_in["client_token"] = member_or_empty(body, "clientToken");
    signed_in["uuid"] = member_or_empty(body, "uuid");
    // A token left encrypted by another build would hide the new one at every later load.
    remove_encrypted_token(signed_in);
    fits = settings_fit_file(signed_in);
    if (fits) s = std::move(signed_in);
    return fits;
  });
  if (!fits) {
    const std::string detail = "the login reply's session takes settings.json past " +
                               std::to_string(kSettingsFileMaxBytes) + " bytes; nothing stored";
    append_launcher_log("вход: " + detail);
    return make_error("Не удалось войти: сайт прислал слишком длинные данные входа", detail);
  }
  set_auth_notice_text("");
  return answer_with_state();
}

Result<json> account_logout_command(const AppHandlePtr& /*app*/) {
  std::string access_token;
  std::string client_token;
  // The pending notice is cleared after the load (which may word a session it cannot read, gone
  // with this logout) and before the save, so only a notice of a failed save reaches the page.
  update_settings(
      [&](Settings& s) {
        access_token = trimmed_string(s, "access_token");
        client_token = trimmed_string(s, "client_token");
        drop_session(s);
        return true;
      },
      LoadNotices::kClearPending);
  if (!access_token.empty()) {
    // Without a thread the session stays valid on the service until it expires.
    BackgroundJobs::start(
        "session invalidation",
        [url = yggdrasil_api_url() + "/authserver/invalidate", access = std::move(access_token),
         client = std::move(client_token)] { session_invalidate_thread(url, access, client); });
  }
  return answer_with_state();
}

Result<json> account_upload_skin_command(const AppHandlePtr& /*app*/, const std::string& filename,
                                         const std::string& data_base64) {
  const Settings settings = load_settings();
  const std::string access_token = trimmed_string(settings, "access_token");
  const std::string username = trimmed_string(settings, "username");
  if (access_token.empty()) return make_error("Сначала войди в аккаунт");
  std::optional<std::string> image = decode_base64_strict(trim_ws(data_base64));
  if (!image) return make_error("Файл скина повреждён");
  if (image->size() > kMaxSkinBytes) return make_error("Скин больше 512 КБ");

  std::vector<MultipartPart> parts = {
      {"accessToken", access_token, std::nullopt, ""},
      {"nick", username, std::nullopt, ""},
      {"skin", std::move(*image), filename.empty() ? "skin.png" : filename, "image/png"},
  };
  const std::string url = web_base_url() + "/api/upload.php";
  auto client = build_http_client_strict(60);
  if (!client.ok()) return make_error(client.error().text, client.error().debug);
  auto reply = client.value()->send(HttpRequest::post_multipart(url, parts));
  Result<json> doc = read_web_reply(reply, "Скин не загрузился");
  if (!doc.ok()) return doc.error();
  json answer = answer_with_state();
  answer["url"] = member_or_empty(doc.value(), "url");
  return answer;
}

void session_check_thread(AppHandlePtr app) {
  const Settings settings = load_settings();
  const std::string access_token = trimmed_string(settings, "access_token");
  if (access_token.empty()) return;
  const std::string client_token = trimmed_string(settings, "client_token");

  auto client = build_plain_http_client(10);
  if (!client.ok()) return;
  const std::string root = yggdrasil_api_url();
  const json tokens = {{"accessToken", access_token}, {"clientToken", client_token}};

  auto validate =
      client.value()->send(HttpRequest::post_json(root + "/authserver/validate", tokens));
  if (!validate.ok()) return;
  if (validate->status >= 200 && validate->status <= 299) return;
  if (validate->status != 401 && validate->status != 403) return;

  json refresh_body = tokens;
  refresh_body["requestUser"] = false;
  auto refresh =
      client.value()->send(HttpRequest::post_json(root + "/authserver/refresh", refresh_body));
  if (!refresh.ok()) return;

  // Only the session that was checked is changed: a login or logout meanwhile wins.
  auto still_same = [&](const Settings& s) {
    auto stored = get_string(s, "access_token");
    return stored && trim_ws(*stored) == access_token;
  };
  const int status = refresh->status;
  if (status >= 200 && status <= 299) {
    if (refresh->body_error) return;
    std::optional<json> doc = parse_json(refresh->body);
    if (!doc || !doc->is_object()) return;
    auto new_access = get_string(*doc, "accessToken");
    if (!new_access || new_access->empty()) return;
    auto new_client = get_string(*doc, "clientToken");
    update_settings([&](Settings& s) {
      if (!still_same(s)) return false;
      s["access_token"] = *new_access;
      if (new_client && !new_client->empty()) s["client_token"] = *new_client;
      return true;
    });
    return;
  }
  if (status == 400 || status == 401 || status == 403) {
    bool dropped = false;
    update_settings([&](Settings& s) {
      if (!still_same(s)) return false;
      s["client_token"] = "";
      clear_session_tokens(s);
      dropped = true;
      return true;
    });
    if (!dropped) return;
    set_auth_notice_text("Сессия истекла — войди снова");
    emit_launcher_state(*app);
  }
}

}  // namespace veltrin
