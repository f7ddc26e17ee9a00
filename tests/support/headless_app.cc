/*
 * Turns the dispatcher's callback reply into a blocking call: the callback fills a promise and the
 * caller waits on its future.
 */
#include "support/headless_app.h"

#include <future>

#include "app/dispatcher.h"
#include "shell/app_context.h"

namespace veltrin::testing {

InvokeOutcome invoke_and_wait(const std::shared_ptr<HeadlessApp>& app, const std::string& command,
                              const json& args) {
  // The callback holds a share, so the promise lives as long as the callback does.
  auto settled = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = settled->get_future();
  shell::InvokeCall call;
  call.command = command;
  call.args = args;
  call.app = app;
  call.reply = [settled](bool ok, std::string text) { settled->set_value({ok, std::move(text)}); };
  InvokeOutcome out;
  out.handled = handle_invoke(std::move(call));
  // Returns before get(), as no answer is awaited for an unhandled command.
  if (!out.handled) {
    out.json_text = json(shell::unknown_command_text(command)).dump();
    return out;
  }
  auto [ok, text] = answer.get();
  out.ok = ok;
  out.json_text = std::move(text);
  return out;
}

}  // namespace veltrin::testing
