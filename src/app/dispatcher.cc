/*
 * Routes a page call by its name to a native body and turns that body's answer into one reply.
 * handle_invoke finds the row in a fixed table, run_body checks the arguments and runs the body,
 * and settle_call serialises what comes back. A row marked for the UI thread is run and settled
 * before handle_invoke returns; other calls are moved into a spawned task that settles them
 * itself. The constant table is the only thing these tasks share.
 */
#include "app/dispatcher.h"

#include <array>
#include <functional>
#include <utility>

#include "account/account_commands.h"
#include "app/core_commands.h"
#include "feeds/feed_commands.h"
#include "feeds/packs_commands.h"
#include "install/install_commands.h"
#include "play/game_commands.h"

namespace veltrin {
namespace {

// kString makes check_arguments demand a JSON string; kAny asks only that the key is present, so
// an explicit null passes.
enum class ArgType { kString, kAny };

struct ArgSpec {
  const char* key;
  ArgType type;
};

// A body gets the application handle and the call's checked argument object.
using Body = std::function<Result<json>(const AppHandlePtr&, const json& args)>;

// A row with on_ui_thread set never has its body called: run_body sends it to window_action. Such
// a row therefore leaves body null and must declare a string argument "action".
struct Command {
  const char* name;
  std::vector<ArgSpec> args;
  bool on_ui_thread;
  Body body;
};

// Throws when the key is missing or not a string, so use it only for keys the row declares as
// kString.
std::string str(const json& args, const char* key) { return args.at(key).get<std::string>(); }

const std::vector<Command>& command_table() {
  // Built on first use, which the language makes thread-safe, and constant from then on. Row
  // addresses from find_command therefore stay valid inside tasks that run later.
  static const std::vector<Command> table = {
      {"play", {}, false, [](const AppHandlePtr& a, const json&) { return play_command(a); }},
      {"mods",
       {{"q", ArgType::kString}},
       false,
       [](const AppHandlePtr& a, const json& x) { return mods_command(a, str(x, "q")); }},
      {"state", {}, false, [](const AppHandlePtr& a, const json&) { return state_command(a); }},
      {"settings",
       {{"payload", ArgType::kAny}},
       false,
       [](const AppHandlePtr& a, const json& x) { return settings_command(a, x.at("payload")); }},
      {"reinstall",
       {},
       false,
       [](const AppHandlePtr& a, const json&) { return reinstall_command(a); }},
      {"open_data",
       {},
       false,
       [](const AppHandlePtr& a, const json&) { return open_data_command(a); }},
      {"site_link",
       {},
       false,
       [](const AppHandlePtr& a, const json&) { return site_link_command(a); }},
      {"open_site",
       {{"url", ArgType::kString}},
       false,
       [](const AppHandlePtr&, const json& x) { return open_site_command(str(x, "url")); }},
      {"pack_update",
       {},
       false,
       [](const AppHandlePtr& a, const json&) { return pack_update_command(a); }},
      {"clear_files",
       {},
       false,
       [](const AppHandlePtr& a, const json&) { return clear_files_command(a); }},
      {"window_action", {{"action", ArgType::kString}}, true, nullptr},
      {"server_status",
       {},
       false,
       [](const AppHandlePtr& a, const json&) { return server_status_command(a); }},
      {"account_login",
       {{"nick", ArgType::kString}, {"password", ArgType::kString}},
       false,
       [](const AppHandlePtr& a, const json& x) {
         return account_login_command(a, str(x, "nick"), str(x, "password"));
       }},
      {"account_logout",
       {},
       false,
       [](const AppHandlePtr& a, const json&) { return account_logout_command(a); }},
      {"account_upload_skin",
       {{"filename", ArgType::kString}, {"dataBase64", ArgType::kString}},
       false,
       [](const AppHandlePtr& a, const json& x) {
         return account_upload_skin_command(a, str(x, "filename"), str(x, "dataBase64"));
       }},
  };
  return table;
}

const Command* find_command(const std::string& name) {
  for (const auto& c : command_table()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The framework's own refusal of a missing or mistyped argument; fine when all are right.
Status check_arguments(const Command& c, const json& args) {
  // Arguments the row does not declare are ignored, and a row without arguments accepts any value
  // here, even one that is not an object.
  for (const auto& spec : c.args) {
    auto it = args.is_object() ? args.find(spec.key) : args.end();
    if (!args.is_object() || it == args.end()) {
      return make_error(std::string("command ") + c.name + ": missing required argument " +
                        spec.key);
    }
    // For example, "mods" called with {"q": 5} is refused with "command mods: argument q must be a
    // string, not number".
    if (spec.type == ArgType::kString && !it->is_string()) {
      return make_error(std::string("command ") + c.name + ": argument " + spec.key +
                        " must be a string, not " + it->type_name());
    }
  }
  return ok_status();
}

// The check comes first because the bodies and the window_action branch read their arguments with
// calls that throw on a bad one. The UI branch must precede the body call, as its row has no body
// to call.
Result<json> run_body(const Command& c, const shell::InvokeCall& call) {
  if (Status checked = check_arguments(c, call.args); !checked) return checked.error();
  if (c.on_ui_thread) return window_action(*call.app, str(call.args, "action"));
  try {
    return c.body(call.app, call.args);
  } catch (const std::exception& e) {
    // A body that throws is a fault of that body; the page still gets an answer.
    return make_error(e.what());
  }
}

}  // namespace

// The views point at the string literals of the table, so they stay valid after the vector is
// gone.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : command_table()) names.emplace_back(c.name);
  return names;
}

void settle_call(const shell::InvokeCall& call, const Result<json>& answer) {
  if (!answer.ok()) {
    // Error text may carry bytes that are not UTF-8, such as an exception's message; the replace
    // handler writes U+FFFD for them instead of throwing, so the refusal still reaches the page.
    call.reply(false,
               json(answer.error().message).dump(-1, ' ', false, json::error_handler_t::replace));
    return;
  }
  std::string text;
  try {
    // Strict mode throws on invalid UTF-8. The success reply stands after the try block, so a call
    // is answered either with the value or with the writer's error, not both.
    text = answer.value().dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    call.reply(false, json(e.what()).dump(-1, ' ', false, json::error_handler_t::replace));
    return;
  }
  call.reply(true, std::move(text));
}

bool handle_invoke(shell::InvokeCall call) {
  const Command* c = find_command(call.command);
  if (c == nullptr) return false;
  if (c->on_ui_thread) {
    settle_call(call, run_body(*c, call));
    return true;
  }
  // Taken out first because the next line moves call into the task, and spawn must not be reached
  // through a moved-from call.
  shell::AppPtr app = call.app;
  app->spawn([c, call = std::move(call)] { settle_call(call, run_body(*c, call)); });
  return true;
}

Result<json> window_action(shell::App& app, const std::string& action) {
  shell::Window* w = app.get_window("main");
  if (w == nullptr) return make_error("окно не найдено");
  Status done = ok_status();
  if (action == "drag") {
    done = w->start_dragging();
  } else if (action == "close") {
    done = w->close();
  } else if (action == "minimize") {
    done = w->minimize();
  } else if (action == "toggle-max") {
    auto maximized = w->is_maximized();
    // A failed query counts as not maximized, so the window is then maximized.
    done = maximized.ok() && *maximized ? w->unmaximize() : w->maximize();
  }
  if (!done.ok()) return make_error(done.error().message);
  return json{{"ok", true}};
}

}  // namespace veltrin
