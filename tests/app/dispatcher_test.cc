/*
 * Sends named commands with JSON arguments through the dispatcher and checks three things about
 * each outcome: whether the name was handled, whether the call succeeded, and the JSON text of the
 * reply. Most tests go through invoke_and_wait, which returns these as one value; two build an
 * InvokeCall by hand to watch the reply callback itself. Window actions land on the recording
 * window of the fixture's application, so its list of operations shows what a body did and in
 * which order.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <future>

#include "fake_window.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

using testing::invoke_and_wait;

// Bodies run against an empty data folder.
class Dispatcher : public ::testing::Test {
 protected:
  testing::TempDir home_;
  // Declared after home_ because its initialiser reads home_.path(). Members are destroyed in
  // reverse order, so this guard goes before the folder it names.
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  std::shared_ptr<testing::WindowApp> app_ = std::make_shared<testing::WindowApp>();
};

TEST_F(Dispatcher, KnowsExactlyTheFifteenCommands) {
  EXPECT_EQ(command_names().size(), 15u);
  // Lookup is exact: another case, a trailing space, the empty string and a plugin-style name all
  // stay unhandled. Unhandled is a separate outcome from a handled call that fails.
  for (const char* name : {"State", "STATE", "state ", "", "plugin:window|close", "nope"}) {
    EXPECT_FALSE(invoke_and_wait(app_, name, json::object()).handled) << name;
  }
}

// Arguments that are null as a whole count as an empty object, while a key that is present with
// null has the wrong type: for mods, nullptr gives "missing required argument q" but {"q": null}
// gives "must be a string, not null". A refused call still counts as handled, since its name was
// known.
TEST_F(Dispatcher, MissingOrMistypedArgumentsAreRefusedBeforeTheBody) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"mods", json::object(), "command mods: missing required argument q"},
      {"mods", {{"q", nullptr}}, "command mods: argument q must be a string, not null"},
      {"mods", nullptr, "command mods: missing required argument q"},
      {"open_site", {{"link", "https://x"}}, "command open_site: missing required argument url"},
      {"window_action",
       {{"action", 5}},
       "command window_action: argument action must be a "
       "string, not number"},
      {"account_login",
       {{"nick", "abc"}},
       "command account_login: missing required argument "
       "password"},
      {"account_upload_skin",
       {{"filename", "a.png"}, {"dataBase64", json::array()}},
       "command account_upload_skin: argument dataBase64 must be a string, not array"},
      {"settings", json::object(), "command settings: missing required argument payload"},
  };
  for (const auto& c : cases) {
    auto out = invoke_and_wait(app_, c.command, c.args);
    EXPECT_TRUE(out.handled);
    EXPECT_FALSE(out.ok);
    // Errors travel as a JSON string, so the expected sentence is dumped to gain the same quotes
    // and escapes.
    EXPECT_EQ(out.json_text, json(c.error).dump()) << c.command;
  }
  // One case is a window_action with a number as its action; the empty list shows that its body
  // never reached the window.
  EXPECT_TRUE(app_->window.ops.empty());
}

TEST_F(Dispatcher, AnyPayloadAndAnyUrlTextReachTheirBodies) {
  // The first element spells out the pair type so that the braced ones after it can be converted
  // to it.
  for (auto [command, args] : {std::pair<const char*, json>{"settings", {{"payload", nullptr}}},
                               {"open_site", {{"url", " not a link "}}},
                               {"mods", {{"q", ""}}}}) {
    auto out = invoke_and_wait(app_, command, args);
    EXPECT_TRUE(out.handled);
    // Argument refusals open with "command <name>:". Its absence shows the call got past the
    // argument check; the body may still fail for reasons of its own, so out.ok is not looked at.
    EXPECT_EQ(out.json_text.find(std::string("\"command ") + command + ":"), std::string::npos)
        << out.json_text;
  }
}

TEST_F(Dispatcher, WindowActionRunsAtOnceOnTheCallingThread) {
  bool settled = false;
  shell::InvokeCall call{
      "window_action", {{"action", "minimize"}}, app_, [&](bool ok, std::string text) {
        settled = true;
        EXPECT_TRUE(ok);
        EXPECT_EQ(text, R"({"ok":true})");
      }};
  EXPECT_TRUE(handle_invoke(call));
  // Checked straight after handle_invoke with no waiting: a body moved to another thread could
  // reply too late and fail here.
  EXPECT_TRUE(settled);
  EXPECT_EQ(app_->window.ops, std::vector<std::string>{"minimize"});
}

TEST_F(Dispatcher, WindowActions) {
  auto act = [&](const char* action) {
    auto out = invoke_and_wait(app_, "window_action", {{"action", action}});
    return out.json_text;
  };
  // The first toggle finds the window not maximised and maximises it; the fake then remembers
  // that, so the second one takes the unmaximize branch.
  EXPECT_EQ(act("toggle-max"), R"({"ok":true})");
  EXPECT_EQ(act("toggle-max"), R"({"ok":true})");
  EXPECT_EQ(act("drag"), R"({"ok":true})");
  EXPECT_EQ(act("close"), R"({"ok":true})");
  EXPECT_EQ(act("Close"), R"({"ok":true})");  // unknown: nothing happens
  EXPECT_EQ(app_->window.ops, (std::vector<std::string>{"is_maximized", "maximize", "is_maximized",
                                                        "unmaximize", "start_dragging", "close"}));

  app_->window.ops.clear();
  // Set to true so that the real state and the failed question disagree: maximize rather than
  // unmaximize in the list shows that the error decided the branch.
  app_->window.maximized = true;
  app_->window.failing_op = "is_maximized";  // a failed question counts as "not maximised"
  EXPECT_EQ(act("toggle-max"), R"({"ok":true})");
  EXPECT_EQ(app_->window.ops, (std::vector<std::string>{"is_maximized", "maximize"}));

  app_->window.failing_op = "minimize";
  auto out = invoke_and_wait(app_, "window_action", {{"action", "minimize"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.json_text, json("window system says no: minimize").dump());
}

// The window is looked up before the action is examined: an unknown action, which succeeds quietly
// when there is a window, fails here just as drag does.
TEST_F(Dispatcher, WindowActionWithoutWindowMain) {
  auto headless = std::make_shared<testing::HeadlessApp>();
  for (const char* action : {"drag", "whatever"}) {
    auto out = invoke_and_wait(headless, "window_action", {{"action", action}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.json_text, json("окно не найдено").dump());
  }
}

TEST(SettleCall, SortedJsonTextOrTheWritersRefusal) {
  std::vector<std::pair<bool, std::string>> replies;
  shell::InvokeCall call;
  call.reply = [&](bool ok, std::string text) { replies.emplace_back(ok, std::move(text)); };
  settle_call(call, json{{"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}});
  settle_call(call, make_error("Сайт недоступен"));
  // The byte 0xFF cannot occur in UTF-8, so the value cannot be written as JSON and the call
  // settles as a failure carrying the writer's message.
  settle_call(call, json{{"bad", "\xff"}});
  // An error text must still arrive, so here the bad byte is replaced by U+FFFD (EF BF BD) instead
  // of causing a second failure.
  settle_call(call, make_error("bad \xff text"));
  // Each settle_call must reply exactly once; the test stops here rather than index past the end.
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], std::make_pair(true, std::string(R"({"a":{"c":null,"d":true},"b":1})")));
  EXPECT_EQ(replies[1], std::make_pair(false, std::string(R"("Сайт недоступен")")));
  EXPECT_FALSE(replies[2].first);
  EXPECT_NE(replies[2].second.find("invalid UTF-8"), std::string::npos) << replies[2].second;
  EXPECT_EQ(replies[3], std::make_pair(false, std::string("\"bad \xEF\xBF\xBD text\"")));
}

TEST_F(Dispatcher, ConcurrentCallsEachGetTheirAnswer) {
  // Calls whose answers all differ, several rounds of them at once: a reply that reached another
  // call, or none, shows.
  struct Case {
    const char* command;
    json args;
    const char* answer;
  } cases[] = {
      {"mods", {{"q", 1}}, "command mods: argument q must be a string, not number"},
      {"mods", {{"q", json::array()}}, "command mods: argument q must be a string, not array"},
      {"mods", {{"q", json::object()}}, "command mods: argument q must be a string, not object"},
      {"mods", {{"q", true}}, "command mods: argument q must be a string, not boolean"},
      {"open_site",
       {{"url", nullptr}},
       "command open_site: argument url must be a string, not null"},
      {"account_login",
       {{"nick", "a"}},
       "command account_login: missing required argument password"},
      {"settings", json::object(), "command settings: missing required argument payload"},
      {"account_upload_skin",
       {{"filename", "a"}},
       "command account_upload_skin: missing required argument dataBase64"},
  };
  // Each future is kept beside the case it belongs to. The pointers stay valid because cases
  // outlives this vector.
  std::vector<std::pair<std::future<testing::InvokeOutcome>, const Case*>> calls;
  for (int round = 0; round < 4; ++round) {
    for (const Case& c : cases) {
      // launch::async gives each call its own thread, 4 rounds of 8 cases making 32 calls. They
      // are all started before the first get(), so they can overlap.
      calls.emplace_back(
          std::async(std::launch::async, [&] { return invoke_and_wait(app_, c.command, c.args); }),
          &c);
    }
  }
  for (auto& [call, c] : calls) {
    const testing::InvokeOutcome out = call.get();
    EXPECT_TRUE(out.handled);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.json_text, json(c->answer).dump()) << c->command;
  }
}

}  // namespace
}  // namespace veltrin
