/*
 * Drives the login, logout, session-check and skin-upload code end to end against an HTTPS server
 * on loopback. A test plants a settings file, registers the server's replies, calls the command
 * directly, then compares three things: the answer, the requests the server recorded and the
 * settings file left on disk. The settings, the auth notice and the built-in values are state of
 * the whole process, so the fixture resets or overrides them before a test body runs. Request
 * bodies and stored settings are mostly compared whole, so an extra, missing or renamed member
 * fails a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "account/account_commands.h"
#include "core/builtin.h"
#include "core/data_dir.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "net/web_service.h"
#include "support/fake_clock.h"
#include "support/https_fixture.h"
#include "support/recording_app.h"
#include "support/scoped_builtin.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using namespace std::chrono_literals;
using testing::HttpsFixture;
using testing::Reply;

// A data folder of its own and the web service on loopback, named by the built-in settings as a
// launcher built against it would have them.
class AccountTest : public ::testing::Test {
 protected:
  // The reset comes first because settings and notice live in the process and would otherwise
  // carry over from the test before. The override can be built here because web_ is already
  // constructed, so its address and CA file are known.
  void SetUp() override {
    reset_shared_state_for_tests();
    web_builtin_.emplace(
        nlohmann::json{{"web_base_url", web_.base_url()}, {"ca_file", web_.ca_file().string()}});
  }

  // Spelled out instead of taken from data_dir(), so a change of the folder or of the file's name
  // fails these tests. It has to agree with the HOME that env_ sets.
  std::filesystem::path settings_path() const {
    return home_.path() / "Library" / "Application Support" / "Veltrin" / "settings.json";
  }
  // Writes straight to the disk, past the settings code, so a test can plant members and values
  // that code might not write itself.
  void write_settings(const json& s) { testing::write_file(settings_path(), s.dump()); }
  // Gives a null value when there is no file, which lets a test state "nothing was stored" as a
  // comparison with nullptr. Text that is not JSON makes the parse throw, and the test fails.
  json file_settings() const {
    if (!std::filesystem::exists(settings_path())) return nullptr;
    return json::parse(testing::read_file(settings_path()));
  }

  // The order of these members matters. env_ reads home_ when it is built, and destruction runs
  // backwards: the built-in override goes before the server it names, and HOME is put back before
  // the folder is destroyed.
  testing::TempDir home_;
  testing::ScopedEnv env_{"HOME", home_.path().string()};
  HttpsFixture web_;
  std::optional<testing::ScopedBuiltin> web_builtin_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
};

// ---- login ----

TEST_F(AccountTest, LoginSendsTrimmedNickAndUntouchedPasswordAndStoresTheSession) {
  // ram_gb and pack_id stand for settings a login must leave alone. access_token_enc is the old
  // form of the session and must be gone from the file afterwards.
  write_settings({{"ram_gb", 6}, {"access_token_enc", "v1:abc"}, {"pack_id", "tfg"}});
  // A notice left from earlier; the last check of this test expects the successful login to have
  // cleared it.
  set_auth_notice_text("старое сообщение");
  web_.on("POST", "/api/login.php",
          Reply::json(201, {{"ok", true},
                            {"nick", "Steve_X"},
                            {"accessToken", "tok-1"},
                            {"clientToken", "ct-1"},
                            {"uuid", "0f3c2a9e-1b7d-4c55-9e2a-6d8b7c1f0a42"}}));

  // The nick loses its blanks and tab and goes out as "Steve". The password is a single blank: it
  // must neither be trimmed nor count as empty, since blanks may be part of a password.
  auto answer = account_login_command(app_, "  Steve \t", " ");
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer.value()["ok"], true);
  EXPECT_TRUE(answer.value().contains("state"));

  auto sent = web_.requests("POST", "/api/login.php");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("User-Agent"), "VeltrinLauncher/1.5");
  // Compared as text, not as parsed JSON, so the order of the members and the absence of others
  // are fixed too.
  EXPECT_EQ(sent[0].body, R"({"nick":"Steve","password":" "})");

  // The stored name is the reply's "Steve_X", not the typed "Steve". Comparing the whole object
  // also proves that access_token_enc was removed.
  json stored = file_settings();
  EXPECT_EQ(stored, json({{"ram_gb", 6},
                          {"pack_id", "tfg"},
                          {"username", "Steve_X"},
                          {"access_token", "tok-1"},
                          {"client_token", "ct-1"},
                          {"uuid", "0f3c2a9e-1b7d-4c55-9e2a-6d8b7c1f0a42"}}));
  // The new session is what every later load sees.
  EXPECT_EQ(load_settings()["access_token"], "tok-1");
  EXPECT_EQ(auth_notice_text(), "");
}

// A session that would push the settings file past its size cap must be refused before the file is
// touched. Otherwise the player would lose not just the login but every other setting in it.
TEST_F(AccountTest, ALoginTooLongForTheSettingsFileIsRefusedAndStoresNothing) {
  const json before = {{"ram_gb", 6},
                       {"jvm_args", "-XX:+UseZGC"},
                       {"username", "Steve"},
                       {"access_token", "old-token"},
                       {"client_token", "old-ct"}};
  write_settings(before);
  // Kept as bytes, so that even a rewrite with equal content but another layout would be noticed.
  const std::string before_text = testing::read_file(settings_path());
  // A token of 1.2 MB: the reply is well within its own cap, the settings file's is 1 MiB.
  web_.on("POST", "/api/login.php",
          Reply::json(200, {{"ok", true},
                            {"nick", "Steve"},
                            {"accessToken", std::string(1'200'000, 't')},
                            {"clientToken", "ct"}}));
  auto answer = account_login_command(app_, "Steve", "pw");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "Не удалось войти: сайт прислал слишком длинные данные входа");
  EXPECT_EQ(testing::read_file(settings_path()), before_text);

  // The next start reads the player's settings as they were, with no notice.
  reset_shared_state_for_tests();
  // With the shared state reset just before, this load has to go to the file and cannot be
  // answered from what the process remembered.
  EXPECT_EQ(load_settings(), before);
  EXPECT_EQ(auth_notice_text(), "");
}

// A missing clientToken or uuid is stored as an empty string, not left out, so a value from an
// earlier session cannot survive beside the new token.
TEST_F(AccountTest, LoginUsesTheTypedNickWhenTheReplyHasNone) {
  web_.on("POST", "/api/login.php", Reply::json(200, {{"ok", true}, {"accessToken", "t"}}));
  ASSERT_TRUE(account_login_command(app_, "Alex", "pw").ok());
  EXPECT_EQ(
      file_settings(),
      json({{"username", "Alex"}, {"access_token", "t"}, {"client_token", ""}, {"uuid", ""}}));
}

TEST_F(AccountTest, LoginStoresTheRepliesNickAndUuidInEveryFormTheyMayTake) {
  struct Case {
    json nick, uuid;  // null: the member is left out
    json stored_name, stored_uuid;
  };
  // Blanks around a nick or UUID do not make it invalid, and they are stored as they came. A nick
  // of the wrong type falls back to the typed one, whereas a text that breaks the nick rule is
  // refused in LoginRefusals.
  const Case cases[] = {
      {"Alex_2", "0F3C2A9E1B7D4C559E2A6D8B7C1F0A42", "Alex_2", "0F3C2A9E1B7D4C559E2A6D8B7C1F0A42"},
      {" Alex ", " 0f3c2a9e-1b7d-4c55-9e2a-6d8b7c1f0a42 ", " Alex ",
       " 0f3c2a9e-1b7d-4c55-9e2a-6d8b7c1f0a42 "},
      {nullptr, "", "Steve", ""},  // no UUID: the game gets the offline one
      {7, nullptr, "Steve", ""},   // a nick that is no text: the typed one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick.dump() + " " + c.uuid.dump());
    // Without this, a value stored by the previous case could satisfy the checks of the next one.
    std::filesystem::remove(settings_path());
    json reply = {{"ok", true}, {"accessToken", "t"}};
    // Leaving the member out differs from sending null: a uuid sent as null is refused in
    // LoginRefusals, while an absent one is stored as "".
    if (!c.nick.is_null()) reply["nick"] = c.nick;
    if (!c.uuid.is_null()) reply["uuid"] = c.uuid;
    web_.on("POST", "/api/login.php", Reply::json(200, reply));
    auto answer = account_login_command(app_, "Steve", "pw");
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(file_settings()["username"], c.stored_name);
    EXPECT_EQ(file_settings()["uuid"], c.stored_uuid);
  }
}

// Every case must end in an error with nothing written to disk. Input that fails the local rules
// must not cause a request, and a refused reply must come from exactly one request.
TEST_F(AccountTest, LoginRefusals) {
  // The target of the redirect case, speaking plain HTTP. Its request count at the end shows that
  // the login, which carries the password, was not sent on to it.
  HttpsFixture plain(HttpsFixture::Options{.tls = false});
  const std::string nick_rule = "Ник: 3–16 символов, латиница, цифры и _";
  struct Case {
    std::string nick, password;
    std::optional<Reply> reply;  // none: no request may be sent
    std::string want;            // the answer, or its beginning when it ends in "…"
  };
  Reply html = Reply::text(500, "<html>oops</html>", "text/html");
  // Builds a reply that would be a good login but for the one given member, so a refusal can be
  // put down to that member.
  auto ok_with = [](const char* key, json value) {
    return Reply::json(200, {{"ok", true}, {"accessToken", "t"}, {key, std::move(value)}});
  };
  const std::string bad_nick = "Сайт прислал неверный ник игрока";
  const std::string bad_uuid = "Сайт прислал неверный UUID игрока";
  // The nick limits are tried from just outside: "ab" has 2 characters and "abcdefghijklmnopq" has
  // 17, against a range of 3 to 16. "Стив" has four letters, so it fails by its alphabet and not
  // by its length. With an empty nick and an empty password, the nick is reported first.
  const Case cases[] = {
      {"ab", "pw", std::nullopt, nick_rule},
      {"abcdefghijklmnopq", "pw", std::nullopt, nick_rule},
      {"Стив", "pw", std::nullopt, nick_rule},
      {"a-b_c", "pw", std::nullopt, nick_rule},
      {"", "", std::nullopt, nick_rule},
      {"Steve", "", std::nullopt, "Введи пароль"},
      {"Steve", "pw", Reply::json(200, {{"ok", false}, {"error", "Неверный пароль"}}),
       "Неверный пароль"},
      {"Steve", "pw", Reply::json(200, {{"ok", false}, {"error", ""}}), ""},
      {"Steve", "pw", Reply::json(403, {{"ok", true}, {"accessToken", "t"}}), "Не удалось войти"},
      {"Steve", "pw", Reply::json(404, {{"error", "нет такого"}}), "нет такого"},
      {"Steve", "pw", Reply::json(200, json::array({1})), "Не удалось войти"},
      // "ok" without a usable token is no login.
      {"Steve", "pw", Reply::json(200, {{"ok", true}}), "Не удалось войти"},
      {"Steve", "pw", Reply::json(200, {{"ok", true}, {"accessToken", 7}}), "Не удалось войти"},
      {"Steve", "pw", Reply::json(200, {{"ok", true}, {"accessToken", " "}}), "Не удалось войти"},
      // A proxy's error page: the player reads that the reply came in the wrong form.
      {"Steve", "pw", html, "Ответ сайта: пришёл не в том виде, попробуйте ещё раз позже"},
      // The reply's nick and UUID become values of the game's command line.
      {"Steve", "pw", ok_with("nick", "--server"), bad_nick},
      {"Steve", "pw", ok_with("nick", "${auth_access_token}"), bad_nick},
      {"Steve", "pw", ok_with("nick", "St eve"), bad_nick},
      {"Steve", "pw", ok_with("nick", "Стив"), bad_nick},
      {"Steve", "pw", ok_with("nick", "ab"), bad_nick},
      {"Steve", "pw", ok_with("nick", "ABCDEFGHIJKLMNOPQ"), bad_nick},
      {"Steve", "pw", ok_with("nick", ""), bad_nick},
      {"Steve", "pw", ok_with("uuid", "--demo"), bad_uuid},
      {"Steve", "pw", ok_with("uuid", "0f3c2a9e-1b7d-4c55-9e2a-6d8b7c1f0a4"), bad_uuid},
      {"Steve", "pw", ok_with("uuid", "0f3c2a9e-1b7d-4c55-9e2a-6d8b7c1f0a42-"), bad_uuid},
      {"Steve", "pw", ok_with("uuid", "0f3c2a9e1b7d-4c55-9e2a-6d8b7c1f0a42a"), bad_uuid},
      {"Steve", "pw", ok_with("uuid", "0g3c2a9e1b7d4c559e2a6d8b7c1f0a42"), bad_uuid},
      {"Steve", "pw", ok_with("uuid", 5), bad_uuid},
      {"Steve", "pw", ok_with("uuid", nullptr), bad_uuid},
      {"Steve", "pw", Reply::stalled(), "Сайт не ответил вовремя, попробуйте ещё раз"},
      {"Steve", "pw", Reply::redirect(302, plain.url("/api/login.php")), "Сайт недоступен: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick + " / " + (c.reply ? std::to_string(c.reply->status) : "no reply"));
    // The count checked below is for this case alone. The cases without a reply come first in the
    // table, before any login handler is registered.
    web_.clear_requests();
    if (c.reply) web_.on("POST", "/api/login.php", *c.reply);
    // A stalled reply: the 20 s login time-out passes in 3 s.
    std::optional<testing::FastTimeouts> fast;
    // The numbers fit a scale of 150 ms for each second of time-out: 20 × 150 ms = 3 s. The
    // optional ends with the loop's body, so the next case runs at normal speed again.
    if (c.reply && c.reply->stall) fast.emplace(150ms);
    auto answer = account_login_command(app_, c.nick, c.password);
    ASSERT_FALSE(answer.ok());
    const std::string& got = answer.error().message;
    // "…" takes three bytes in UTF-8, which is why three are cut off before comparing. "Сайт
    // недоступен: …" thus asks only that the message begins with "Сайт недоступен: ", as the rest
    // depends on the cause of the failure.
    if (c.want.size() > 3 && c.want.ends_with("…")) {
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // One request also for the stalled and the redirected reply: a failed login is not repeated on
    // its own.
    EXPECT_EQ(web_.count("POST", "/api/login.php"), c.reply ? 1u : 0u);
    // No settings file exists when the loop starts, so any save, even of unrelated members, would
    // make this differ from null.
    EXPECT_EQ(file_settings(), nullptr) << "nothing may be stored";
    web_.release_stalls();
  }
  // Checked after the loop, as the redirect is one of its cases: following it would have left a
  // request on this server.
  EXPECT_EQ(plain.requests().size(), 0u);
  // The site's values the player's sentence leaves out are in the log.
  const std::string log = testing::read_file(data_dir() / "launcher.log");
  EXPECT_NE(log.find("login reply with a malformed nick: \"--server\""), std::string::npos);
  EXPECT_NE(log.find("login reply with a malformed uuid: \"--demo\""), std::string::npos);
}

TEST_F(AccountTest, LoginToAnUnreachableServiceHidesTheAddress) {
  int closed_port;
  {
    // Started and destroyed at once, just to learn a port that was free a moment ago and has no
    // listener now, so the connection fails.
    HttpsFixture gone;
    closed_port = gone.port();
  }
  // Lies over the fixture's own override until the end of the test, so the login goes to the
  // closed port and not to web_.
  testing::ScopedBuiltin gone_site(
      nlohmann::json{{"web_base_url", "https://127.0.0.1:" + std::to_string(closed_port)}});
  auto answer = account_login_command(app_, "Steve", "pw");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message.rfind("Сайт недоступен: ", 0), 0u);
  // The sentence is for the player and must not show where the service lives; the check above
  // leaves the wording of the cause open.
  EXPECT_EQ(answer.error().message.find("127.0.0.1"), std::string::npos);
}

// ---- logout ----

TEST_F(AccountTest, LogoutForgetsTheSessionAndInvalidatesItWithoutWaiting) {
  // The token is stored with blanks around it: the request must carry it trimmed, as "tok". ram_gb
  // has nothing to do with the session and has to survive.
  write_settings({{"username", "Steve"},
                  {"access_token", " tok "},
                  {"client_token", "ct"},
                  {"uuid", "u"},
                  {"ram_gb", 4}});
  // The site answers only once the command has returned (or after a minute, so that a command
  // that waited for the answer still ends).
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool returned = false;  // guarded by mu
    std::atomic<bool> answered{false};
  };
  // Shared with the handler, which holds its own reference. The handler stays registered in web_,
  // a member of the fixture, and so can outlive the locals of this test.
  auto gate = std::make_shared<Gate>();
  web_.on("POST", "/api/yggdrasil/authserver/invalidate", [gate](const testing::RecordedRequest&) {
    std::unique_lock lock(gate->mu);
    // The predicate covers both orders: if the command has returned before the request arrives,
    // the flag is already set and the wait ends at once. It also shrugs off spurious wake-ups.
    gate->cv.wait_for(lock, 60s, [&] { return gate->returned; });
    gate->answered = true;
    return Reply::json(204, json::object());
  });

  auto answer = account_logout_command(app_);
  // Must be read before the gate opens, because from then on the handler may set the flag at any
  // moment and the check would prove nothing.
  const bool answered_first = gate->answered;
  {
    // Setting the flag under the mutex keeps the handler from missing it between testing the
    // predicate and going to sleep.
    std::lock_guard lock(gate->mu);
    gate->returned = true;
  }
  gate->cv.notify_all();
  EXPECT_FALSE(answered_first) << "the logout waited for the site's answer";
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value()["ok"], true);
  EXPECT_TRUE(answer.value().contains("state"));
  // The access token is removed, while client_token and uuid stay as empty strings. The username
  // is kept.
  EXPECT_EQ(file_settings(),
            json({{"username", "Steve"}, {"client_token", ""}, {"uuid", ""}, {"ram_gb", 4}}));

  // The command returns without waiting for the request, so the request may not have arrived yet;
  // reading the records without this wait would be a race.
  ASSERT_TRUE(web_.wait_for("POST", "/api/yggdrasil/authserver/invalidate", 1, 60s));
  auto sent = web_.requests("POST", "/api/yggdrasil/authserver/invalidate").at(0);
  EXPECT_EQ(sent.body, R"({"accessToken":"tok","clientToken":"ct"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("User-Agent"), "VeltrinLauncher/1.5");
  web_.release_stalls();
}

TEST_F(AccountTest, LogoutWithoutTokenSendsNothing) {
  // A client token and an encrypted session are present but no plain access token, so there is
  // nothing the site could be asked to invalidate. The local session must be cleared all the same.
  write_settings(
      {{"username", "Steve"}, {"client_token", "ct"}, {"uuid", "u"}, {"access_token_enc", "v1:x"}});
  auto answer = account_logout_command(app_);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(file_settings(), json({{"username", "Steve"}, {"client_token", ""}, {"uuid", ""}}));
  // The unreadable session the load worded is gone with the file's copy of it.
  EXPECT_EQ(answer.value()["state"]["auth_notice"], "");
  EXPECT_EQ(answer.value()["state"]["auth_unreadable"], false);
  EXPECT_EQ(auth_notice_text(), "");
  // That nothing arrives can only be watched for a limited time. An immediate count would pass too
  // early, as logout sends its request in the background.
  EXPECT_FALSE(web_.wait_for("POST", "/api/yggdrasil/authserver/invalidate", 1, 300ms));
}

// Logout succeeds even if its save fails. The old notice about an expired session must then give
// way to the one about the failed save, not stand beside it or hide it.
TEST_F(AccountTest, LogoutLeavesOnlyTheNoticeOfAFailedSave) {
  set_auth_notice_text("Сессия истекла — войди снова");
  // A folder at the file's path, with another inside it, makes the write fail whatever the user's
  // permissions are.
  std::filesystem::create_directories(settings_path() / "inside");  // a folder where the file goes
  auto answer = account_logout_command(app_);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value()["state"]["auth_notice"],
            "Не удалось записать настройки: на месте файла стоит папка");
}

// ---- session check ----

TEST_F(AccountTest, SessionCheck) {
  const std::string validate = "/api/yggdrasil/authserver/validate";
  const std::string refresh = "/api/yggdrasil/authserver/refresh";
  // The blanks around the token show two rules at once: requests carry it trimmed, while a session
  // that is left alone keeps the stored text exactly.
  const json session = {{"username", "Steve"},
                        {"access_token", " old "},
                        {"client_token", "ct"},
                        {"uuid", "u"},
                        {"ram_gb", 4}};
  // Unlike a logout, an expired session loses only its tokens: the uuid stays along with the
  // username.
  json dropped = session;
  dropped.erase("access_token");
  dropped["client_token"] = "";
  // The new token is stored as the site sent it, leading blank included. The client token changes
  // only if the refresh names one.
  json refreshed = session;
  refreshed["access_token"] = " new";

  struct Case {
    std::string name;
    std::optional<Reply> validate_reply;  // none: nothing may be sent
    std::optional<Reply> refresh_reply;   // none: no refresh may be sent
    json after;
    std::string notice;
  };
  // Only 401 and 403 from validate lead to a refresh here; 404, 500 and a redirect say nothing
  // about the token. Likewise only 400 and 403 from the refresh end the session. A 402, a 500, a
  // body that is not JSON or an empty token leave it as it was, so a fault at the site does not
  // log the player out.
  const Case cases[] = {
      {"valid", Reply::json(204, nullptr), std::nullopt, session, ""},
      {"validate error", Reply::json(500, nullptr), std::nullopt, session, ""},
      {"validate redirect", Reply::redirect(302, validate), std::nullopt, session, ""},
      {"validate not found", Reply::json(404, nullptr), std::nullopt, session, ""},
      {"refreshed", Reply::json(401, nullptr), Reply::json(200, {{"accessToken", " new"}}),
       refreshed, ""},
      {"refreshed with client token", Reply::json(403, nullptr),
       Reply::json(200, {{"accessToken", " new"}, {"clientToken", "ct2"}}),
       [&] {
         json j = refreshed;
         j["client_token"] = "ct2";
         return j;
       }(),
       ""},
      // The refresh is read for its tokens alone: a profile in it changes neither the nick nor
      // the UUID the game is given.
      {"refreshed naming another player", Reply::json(401, nullptr),
       Reply::json(200, {{"accessToken", " new"},
                         {"selectedProfile", {{"id", "--demo"}, {"name", "--server"}}},
                         {"user", {{"id", "--demo"}, {"username", "--server"}}}}),
       refreshed, ""},
      {"refresh without token", Reply::json(403, nullptr),
       Reply::json(200, {{"accessToken", ""}, {"clientToken", "x"}}), session, ""},
      {"refresh not json", Reply::json(401, nullptr), Reply::text(200, "ok"), session, ""},
      {"refresh 402", Reply::json(401, nullptr), Reply::json(402, nullptr), session, ""},
      {"refresh 500", Reply::json(401, nullptr), Reply::json(500, nullptr), session, ""},
      {"expired 403", Reply::json(401, nullptr), Reply::json(403, nullptr), dropped,
       "Сессия истекла — войди снова"},
      {"expired 400", Reply::json(403, nullptr), Reply::json(400, nullptr), dropped,
       "Сессия истекла — войди снова"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the notice and the settings remembered from the case before; the new file is written
    // after this, so the check loads it afresh.
    reset_shared_state_for_tests();
    web_.clear_requests();
    write_settings(session);
    app_ = std::make_shared<testing::RecordingApp>();
    web_.on("POST", validate, *c.validate_reply);
    // Registered even where no refresh is expected. It replaces the previous case's reply, and an
    // unwanted refresh still shows up in the count below.
    web_.on("POST", refresh, c.refresh_reply.value_or(Reply::json(500, nullptr)));

    // Called as a plain function on the test's own thread, so it has finished its work when the
    // checks below run.
    session_check_thread(app_);

    EXPECT_EQ(file_settings(), c.after);
    EXPECT_EQ(auth_notice_text(), c.notice);
    // The window is told of a new state just once, and only when there is a notice to show; a
    // silent refresh sends no event.
    EXPECT_EQ(app_->payloads("launcher-state").size(), c.notice.empty() ? 0u : 1u);
    auto v = web_.requests("POST", validate);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].body, R"({"accessToken":"old","clientToken":"ct"})");
    EXPECT_EQ(v[0].header("User-Agent"), "VeltrinLauncher/1.5");
    auto r = web_.requests("POST", refresh);
    ASSERT_EQ(r.size(), c.refresh_reply ? 1u : 0u);
    if (c.refresh_reply) {
      EXPECT_EQ(r[0].body, R"({"accessToken":"old","clientToken":"ct","requestUser":false})");
      EXPECT_EQ(r[0].header("Content-Type"), "application/json");
    }
  }
}

TEST_F(AccountTest, SessionCheckSendsNothingWithoutASession) {
  // No token at all, a token of blanks only, and a plain token beside an encrypted one. The last
  // shows that the mere presence of access_token_enc keeps the check from sending the plain token.
  for (const json& s : {json::object(), json({{"access_token", "  "}}),
                        json({{"access_token", "t"}, {"access_token_enc", "v1:x"}})}) {
    write_settings(s);
    session_check_thread(app_);
  }
  EXPECT_EQ(web_.requests().size(), 0u);
}

// The refusal concerns the old token, but by the time it arrives the settings hold another one.
// The check therefore has to compare before it drops anything, or it would log out a player who
// has just logged in.
TEST_F(AccountTest, SessionCheckKeepsALoginThatHappenedMeanwhile) {
  write_settings({{"access_token", "old"}, {"client_token", "ct"}});
  web_.on("POST", "/api/yggdrasil/authserver/validate", Reply::json(401, nullptr));
  web_.on("POST", "/api/yggdrasil/authserver/refresh",
          HttpsFixture::Handler([&](const testing::RecordedRequest&) {
            // Runs while session_check_thread is still waiting for this reply, so the settings
            // change between its first read and its final write. A check that kept the settings
            // locked during the request would block here.
            update_settings([](Settings& s) {
              s["access_token"] = "other";
              return true;
            });
            return Reply::json(403, nullptr);
          }));
  session_check_thread(app_);
  EXPECT_EQ(file_settings()["access_token"], "other");
  EXPECT_EQ(auth_notice_text(), "");
  EXPECT_EQ(app_->payloads("launcher-state").size(), 0u);
}

TEST_F(AccountTest, SessionCheckLeavesTheSessionWhenTheServiceIsUnreachable) {
  // Shortens the time-outs, so the stalled validate reply is given up quickly. No answer counts as
  // no verdict: neither a refresh nor a change to the file may follow.
  testing::FastTimeouts fast(50ms);
  write_settings({{"access_token", "old"}});
  web_.on("POST", "/api/yggdrasil/authserver/validate", Reply::stalled());
  session_check_thread(app_);
  EXPECT_EQ(file_settings(), json({{"access_token", "old"}}));
  EXPECT_EQ(web_.count("POST", "/api/yggdrasil/authserver/refresh"), 0u);
  web_.release_stalls();
}

// ---- skin upload ----

TEST_F(AccountTest, SkinUploadSendsTheThreePartForm) {
  write_settings({{"access_token", " tok "}});  // no username: "nick" goes out empty
  web_.on("POST", "/api/upload.php", Reply::json(200, {{"ok", true}, {"url", 5}}));

  // 524288 bytes is exactly 512 KB, the largest size accepted. The content is no complete picture,
  // so what is tested is the size limit and that the bytes arrive unchanged.
  std::string image(524288, '\0');
  image[0] = '\x89';
  std::string b64;
  {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Encodes three bytes as four symbols of six bits, highest first. The first group is 0x89, 0,
    // 0: v is 0x890000, its six-bit parts are 34, 16, 0, 0, and the symbols are "iQAA". The loop
    // stops at byte 524286 and leaves two bytes for the code below.
    for (size_t i = 0; i + 2 < image.size(); i += 3) {
      uint32_t v = (uint8_t(image[i]) << 16) | (uint8_t(image[i + 1]) << 8) | uint8_t(image[i + 2]);
      for (int k = 3; k >= 0; --k) b64 += kAlphabet[(v >> (6 * k)) & 63];
    }
    // 524288 = 3 * 174762 + 2
    uint32_t v = (uint8_t(image[524286]) << 16) | (uint8_t(image[524287]) << 8);
    // Two bytes give 16 bits, which fill three symbols with two zero bits to spare; "=" completes
    // the group of four.
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += kAlphabet[(v >> 6) & 63];
    b64 += '=';
  }
  // Whitespace around the data is dropped, though whitespace inside it is refused in
  // SkinUploadAnswers. The empty file name becomes "skin.png" in the form.
  auto answer = account_upload_skin_command(app_, "", " \n" + b64 + "\r\n ");
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer.value()["url"], 5);
  EXPECT_TRUE(answer.value().contains("state"));

  auto sent = web_.requests("POST", "/api/upload.php");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
  // The token travels in the form's accessToken field, not in a header.
  EXPECT_FALSE(sent[0].header("Authorization"));
  auto parts = sent[0].multipart();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "accessToken");
  EXPECT_EQ(parts[0].data, "tok");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[1].name, "nick");
  EXPECT_EQ(parts[1].data, "");
  EXPECT_EQ(parts[2].name, "skin");
  EXPECT_EQ(parts[2].filename, "skin.png");
  EXPECT_EQ(parts[2].content_type, "image/png");
  EXPECT_EQ(parts[2].data, image);

  // One byte more is refused before anything is sent.
  web_.clear_requests();
  // Dropping the last four symbols takes away 2 bytes and "AAAA" adds 3: 524288 − 2 + 3 = 524289.
  // Both texts are 699052 symbols long, so the limit has to be applied to the decoded size and not
  // to the length of the text.
  auto too_big = account_upload_skin_command(app_, "x.png", b64.substr(0, b64.size() - 4) + "AAAA");
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message, "Скин больше 512 КБ");
  EXPECT_EQ(web_.requests().size(), 0u);
}

TEST_F(AccountTest, SkinUploadAnswers) {
  write_settings({{"access_token", "tok"}, {"username", "Steve"}});
  struct Case {
    std::string filename, data;
    std::optional<Reply> reply;
    std::string want;  // "ok:<url json>" or the error text ("…" at the end: its beginning)
  };
  // "QUJD" decodes to "ABC". A success without a url yields an empty one, and empty data is sent
  // as an empty file instead of being refused. Data that is not strict Base64 stops before any
  // request. Success needs both a 2xx status and "ok": a 500 with "ok" set to true still fails.
  const Case cases[] = {
      {"my skin.png", "QUJD", Reply::json(200, {{"ok", true}}), "ok:\"\""},
      {"s.png", "", Reply::json(201, {{"ok", true}, {"url", "/skins/Steve.png"}}),
       "ok:\"/skins/Steve.png\""},
      {"s.png", "QUJD\nREVG", std::nullopt, "Файл скина повреждён"},
      {"s.png", "QUJDRA", std::nullopt, "Файл скина повреждён"},
      {"s.png", "-_8=", std::nullopt, "Файл скина повреждён"},
      {"s.png", "QUJD", Reply::json(413, {{"error", "Слишком большой"}}), "Слишком большой"},
      {"s.png", "QUJD", Reply::text(413, "<html/>", "text/html"), "Ответ сайта: …"},
      {"s.png", "QUJD", Reply::json(200, {{"ok", false}}), "Скин не загрузился"},
      {"s.png", "QUJD", Reply::json(500, {{"ok", true}}), "Скин не загрузился"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data + " -> " + c.want);
    web_.clear_requests();
    if (c.reply) web_.on("POST", "/api/upload.php", *c.reply);
    auto answer = account_upload_skin_command(app_, c.filename, c.data);
    // The "ok:" prefix marks a case that should succeed; what follows is the url as JSON text,
    // quotes included, so a missing url reads "ok:\"\"".
    if (c.want.rfind("ok:", 0) == 0) {
      ASSERT_TRUE(answer.ok()) << answer.error().message;
      EXPECT_EQ(answer.value()["url"].dump(), c.want.substr(3));
      auto parts = web_.requests("POST", "/api/upload.php").at(0).multipart();
      ASSERT_EQ(parts.size(), 3u);
      EXPECT_EQ(parts[1].data, "Steve");
      EXPECT_EQ(parts[2].filename, c.filename);
      EXPECT_EQ(parts[2].data, c.data.empty() ? "" : "ABC");
      continue;
    }
    ASSERT_FALSE(answer.ok());
    const std::string& got = answer.error().message;
    if (c.want.ends_with("…")) {
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // Counts requests to every path, so damaged data must cause no traffic at all.
    EXPECT_EQ(web_.requests().size(), c.reply ? 1u : 0u);
  }
}

// The data is invalid too, yet the message is about the account: the session is checked before the
// data is decoded. A token of blanks counts as none.
TEST_F(AccountTest, SkinUploadNeedsASession) {
  write_settings({{"username", "Steve"}, {"access_token", " "}});
  auto answer = account_upload_skin_command(app_, "s.png", "not base64 at all");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "Сначала войди в аккаунт");
  EXPECT_EQ(web_.requests().size(), 0u);
}

}  // namespace
}  // namespace veltrin
