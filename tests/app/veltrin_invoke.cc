// veltrin-invoke [--builtin FILE] [--wait-job] [--job-busy] [--first NAME0] NAME [ARGS_JSON]
//
// Test program: runs one launcher command through the real dispatcher and its argument checks
// with a headless application (no window "main"). Prints the answer as one line on stdout,
// {"ok":true,"value":...} or {"ok":false,"error":...}, and every event the command emits as a
// line {"event":...,"payload":...} on stderr. Exit code 0, or 2 for a usage error.
// --builtin FILE replaces built-in settings from a JSON object (names as in
// docs/builtin-settings.md); --wait-job waits after the answer until every background job the
// command started (the logout's session invalidation, an install or play job) has ended, and
// exits 3 naming the jobs still running after ten minutes; --job-busy runs the command while
// the job flag is held, as during an install or a game; --first NAME0 runs the command NAME0
// (no arguments) in the same process before NAME and prints its answer line first, as the window
// asks for its state before the player presses a button (benchmarks time NAME from that line).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/state_snapshot.h"
#include "core/background_jobs.h"
#include "core/builtin.h"
#include "core/shared_state.h"
#include "support/headless_app.h"

namespace {

int usage(const std::string& why) {
  std::cerr
      << "veltrin-invoke: " << why << "\n"
      << "usage: veltrin-invoke [--builtin FILE] [--wait-job] [--job-busy] [--first NAME0] NAME "
         "[ARGS_JSON]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using veltrin::json;
  veltrin::install_launcher_state_builder();
  std::vector<std::string> args(argv + 1, argv + argc);
  bool wait_job = false;
  std::string first;
  size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    if (args[i] == "--wait-job") {
      wait_job = true;
    } else if (args[i] == "--job-busy") {
      veltrin::job_busy = true;
    } else if (args[i] == "--first" && i + 1 < args.size()) {
      first = args[++i];
    } else if (args[i] == "--builtin" && i + 1 < args.size()) {
      std::ifstream in(args[++i]);
      std::stringstream text;
      text << in.rdbuf();
      auto values = veltrin::parse_json(text.str());
      if (!in || !values) return usage("cannot read a JSON object from " + args[i]);
      if (veltrin::Status set = veltrin::override_builtin_for_tests(*values); !set) {
        return usage(set.error().message);
      }
    } else {
      return usage("unknown option " + args[i]);
    }
  }
  if (i >= args.size()) return usage("missing command name");
  if (args.size() - i > 2) return usage("too many arguments");
  std::string name = args[i];
  json call_args = json::object();
  if (i + 1 < args.size()) {
    auto parsed = veltrin::parse_json(args[i + 1]);
    if (!parsed) return usage("ARGS_JSON is not JSON");
    call_args = *parsed;
  }

  auto app = std::make_shared<veltrin::testing::HeadlessApp>([](const std::string& event,
                                                                const json& payload) {
    std::cerr << veltrin::dump_compact(json{{"event", event}, {"payload", payload}}) << std::endl;
  });
  auto print_answer = [](const auto& out) {
    std::cout << (out.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":") << out.json_text
              << "}" << std::endl;
  };
  if (!first.empty()) {
    print_answer(veltrin::testing::invoke_and_wait(app, first, json::object()));
    app->wait_tasks();
  }
  print_answer(veltrin::testing::invoke_and_wait(app, name, call_args));
  app->wait_tasks();
  int code = 0;
  if (wait_job && !veltrin::BackgroundJobs::wait_all_idle(std::chrono::minutes(10))) {
    std::cerr << "veltrin-invoke: background jobs still running:";
    for (const auto& job : veltrin::BackgroundJobs::running()) std::cerr << " " << job;
    std::cerr << std::endl;
    code = 3;
  }
  std::fflush(nullptr);
  // Detached threads may still run; end without static destructors racing them.
  std::_Exit(code);
}
