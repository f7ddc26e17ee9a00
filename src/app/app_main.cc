/*
 * Chooses between a short-lived helper run and the windowed launcher. The arguments are looked at
 * first, so a helper process returns before any folder, context or window is made. On the normal
 * path a finished context is passed to the injected run callback together with setup_app and
 * handle_invoke, and its result becomes the exit code.
 */
#include "app/app_main.h"

#include <pthread.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "account/account_commands.h"
#include "app/app_identity.h"
#include "app/dispatcher.h"
#include "app/state_snapshot.h"
#include "app/window_fit.h"
#include "core/data_dir.h"
#include "core/io_error.h"
#include "core/launcher_log.h"
#include "core/settings.h"
#include "core/worker_group.h"
#include "feeds/feed_commands.h"
#include "feeds/packs_commands.h"
#include "update/update_helper.h"

namespace veltrin {
namespace {

constexpr size_t kContextThreadStack = 8u << 20;

// Shared by the creating thread and build_context_entry without a lock: the creator reads the
// results only after joining.
struct ContextJob {
  const shell::AssetTable* assets;
  std::optional<shell::AppContext> context;
  std::string error;
};

void* build_context_entry(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread's start function would end the process, so each one is turned
  // into an empty context here.
  try {
    job->context = build_app_context(*job->assets);
  } catch (const std::exception& e) {
    job->context.reset();
    job->error = e.what();
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
Result<shell::AppContext> build_context_on_own_thread(const shell::AssetTable& assets) {
  // Lives on this stack frame, which is sound because every path that starts the thread joins it
  // before returning.
  ContextJob job{&assets, std::nullopt, {}};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return make_error("no thread attributes for the application context: " + errno_words(rc));
  }
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return make_error("no thread for the application context: " + errno_words(rc));
  pthread_join(thread, nullptr);
  // The context decides success, not the error text, which stays empty after an exception not
  // derived from std::exception.
  if (!job.context) return make_error("the application context could not be built: " + job.error);
  return std::move(*job.context);
}

}  // namespace

std::optional<int> run_helper_mode(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  const std::string& option = args[1];
  bool update = option == "--apply-update";
  if (!update && option != "--apply-installer") return std::nullopt;
  std::string refusal;
  // args[0] is the program, so three operands make five entries: "--apply-update a b 42" gives
  // first = a, second = b, pid = 42.
  if (args.size() < 5) {
    refusal = update ? "недостаточно аргументов: --apply-update <src> <dst> <pid>"
                     : "недостаточно аргументов: --apply-installer <setup> <installed> <pid>";
  } else if (auto pid = parse_pid_arg(args[4]); !pid.ok()) {
    refusal = pid.error().message;
  } else {
    HelperJob job;
    job.kind = update ? HelperJob::Kind::kUpdate : HelperJob::Kind::kInstaller;
    job.pid = *pid;
    job.first = args[2];
    job.second = args[3];
    return run_update_helper(job);
  }
  append_update_log("helper args: " + refusal);
  return 2;
}

int app_main(const std::vector<std::string>& args, const shell::AssetTable& assets,
             const RunApplication& run) {
  if (auto code = run_helper_mode(args)) return *code;

  std::filesystem::path webview = data_dir() / "webview";
  std::error_code ec;
  // With an error_code a failed creation does not throw, and start-up continues.
  std::filesystem::create_directories(webview, ec);
  // Set before this function creates a thread, since changing the environment while another thread
  // reads it is a data race.
  setenv("WEBVIEW2_USER_DATA_FOLDER", webview.c_str(), 1);

  install_launcher_state_builder();
  Result<shell::AppContext> context = build_context_on_own_thread(assets);
  if (!context) {
    std::fprintf(stderr, "%s: %s\n", kProductName, context.error().message.c_str());
    return 101;
  }
  return run(*context, setup_app, handle_invoke);
}

void setup_app(const shell::AppPtr& app) {
  resave_settings_with_session();
  fit_main_window(*app);
  for (auto* entry : {&session_check_thread, &news_refresh_thread, &run_pack_update_watcher}) {
    // When no thread could be made, the launcher goes on without that background work.
    const Status started = start_detached([entry, handle = AppHandlePtr(app)] { entry(handle); },
                                          thread_start_failed("фоновую работу лаунчера"));
    if (!started) append_launcher_log(error_with_context("background work", started.error()));
  }
}

}  // namespace veltrin
