#include "play/play_job.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "config/pack_meta_file.h"
#include "config/pack_records.h"
#include "core/background_jobs.h"
#include "core/clock.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/launcher_log.h"
#include "core/launcher_state.h"
#include "core/packs_cache.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "core/write_back.h"
#include "feeds/packs_feed.h"
#include "install/pack_current.h"
#include "launch/game_exit.h"
#include "launch/launch_game.h"
#include "platform/process.h"
#include "play/progress_stages.h"
#include "play/readiness.h"
#include "provision/java_discovery.h"
#include "security/input_checks.h"

namespace veltrin {
namespace fs = std::filesystem;
namespace {

using std::chrono::milliseconds;
using SystemTime = std::chrono::system_clock::time_point;

// The start watch: this many checks, the first right after the start, each followed by a pause,
// then one final check.
constexpr int kStartChecks = 8;
constexpr milliseconds kStartCheckPause{500};

// The player's sentence of an exception that ended the job; its own text goes to the log.
constexpr std::string_view kJobFault =
    "Установка прервалась из-за внутренней ошибки лаунчера. Подробности записаны в launcher.log; "
    "попробуй ещё раз.";

constexpr std::string_view kPlaceholderRefusal = "Это тестовая карточка, файлов у неё нет";

constexpr std::string_view kCannotStartRepair = "Не удалось начать установку сборки";

constexpr std::string_view kStoredLoginRefusal = "Сохранённый вход повреждён — войди снова";

// A report the job ends with, as the last progress event (0 of 100). Exit reports log
// themselves (launch/game_exit.h).
void report(AppHandle& app, const std::string& text) { emit_progress(app, text, 0, 100); }

// A failure the job ends with: every one the player sees is written to "launcher.log" here,
// once, with the technical detail the steps carried up to the job (addresses, curl's code and
// words, HTTP statuses, system error texts); the page gets the sentence alone.
void fail(AppHandle& app, const Error& error) {
  std::string line = "установка и запуск: " + error.message;
  if (!error.detail.empty()) line += " | подробности: " + error.detail;
  append_launcher_log(line);
  report(app, error.message);
}
void fail(AppHandle& app, const std::string& text) { fail(app, make_error(text)); }

std::string pack_version_text(const std::string& version, int64_t build) {
  return version + " (билд " + std::to_string(build) + ")";
}

// A repair owes its check until its "Готово": this mark in the instance folder is made durable
// before the repair changes anything and removed only once its install has said the pack is
// ready. A play that finds it (a repair killed, or one that failed) runs the repair, which
// judges every file by its content, instead of judging by presence.
fs::path repair_mark(const PackContext& ctx) { return ctx.instance_dir / "repair-unfinished"; }

bool repair_owed(const PackContext& ctx) {
  std::error_code ec;
  return fs::symlink_status(repair_mark(ctx), ec).type() != fs::file_type::not_found && !ec;
}

// A removal that fails, or whose folder sync fails, leaves the next play repairing again.
void repair_done(const PackContext& ctx) {
  remove_quietly(repair_mark(ctx));
  (void)sync_folder(ctx.instance_dir);
}

bool placeholder_pack(const json& pack) {
  if (!pack.is_object()) return false;
  auto it = pack.find("placeholder");
  return it != pack.end() && it->is_boolean() && it->get<bool>();
}

// Whether the job installs before it launches: the readiness and downgrade rules, and for a
// repair the removal of the installed pack state. None when the job must stop (the failure has
// been reported).
std::optional<bool> decide_install(AppHandle& app, const PackContext& ctx, JobMode mode) {
  load_packs_cache();
  const bool known = packs_known.load() != kPacksUnknown;
  const PackMetaRecord meta = PackMetaFile(ctx.instance_dir).read();
  const PackReadiness readiness = is_game_ready(ctx, known, meta);
  const std::optional<InstalledPack> installed = meta.installed();
  const std::string configured = pack_version_text(ctx.version, ctx.build);
  const std::string installed_text =
      installed ? pack_version_text(installed->version, installed->build) : std::string();

  if (readiness.downgrade) {
    if (mode == JobMode::kPlay && readiness.ready) return false;
    fail(app, "Сейчас указана сборка " + configured + ", а установлена более новая " +
                  installed_text + ". Откат не выполняю — напиши администрации.");
    return std::nullopt;
  }
  if (mode == JobMode::kPlay) return !readiness.ready;

  if (installed && !known &&
      compare_versions(ctx.version, ctx.build, installed->version, installed->build) !=
          VersionOrder::kEqual) {
    fail(app, "Сайт не ответил — не знаю актуальную версию сборки. Попробуй «Восстановить» позже.");
    return std::nullopt;
  }
  // The repair is owed from before its first change until its "Готово".
  std::error_code ec;
  fs::create_directories(ctx.instance_dir, ec);  // a failure shows in the mark's own
  if (Status marked = create_mark_durably(repair_mark(ctx)); !marked) {
    fail(app, file_failure(kCannotStartRepair, marked.error(), repair_mark(ctx)));
    return std::nullopt;
  }
  // The record goes for good before the mods: a power loss must not bring it back over a pack
  // that lost them. Failures of either are ignored (the install that follows removes the record
  // again before its first change).
  (void)PackMetaFile(ctx.instance_dir).remove_durably();
  fs::remove_all(ctx.instance_dir / "mods", ec);
  return true;
}

// A blank Java choice takes the runtime the launcher provided, and the settings remember it.
void remember_provided_java(AppHandle& app, PackContext& ctx) {
  const fs::path java = locate_java_in_runtime(ctx.game_root);
  if (!trim_ws(ctx.java_path).empty()) return;
  std::error_code ec;
  if (!fs::is_regular_file(java, ec)) return;
  ctx.java_path = path_text(java);
  update_settings([&](Settings& settings) {
    if (!settings.is_object()) return false;
    settings["java_path"] = ctx.java_path;
    return true;
  });
  emit_launcher_state(app);
}

// The verified agent for a signed-in player (empty without a token); its milestone shows only
// when the cached copy is missing or not the one expected and it is fetched.
Result<fs::path> provide_agent(AppHandle& app, const PackContext& ctx, const PlayJobSteps& steps) {
  if (ctx.access_token.empty()) return fs::path();
  return steps.ensure_agent(ctx.cache_dir, [&app] { emit_milestone(app, milestones::kAgent); });
}

// Read when the game has started, not with the job's context: the player may change this choice
// while the job installs.
bool minimize_on_play() {
  const Settings settings = load_settings();
  auto it = settings.is_object() ? settings.find("minimize_on_play") : settings.end();
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

// The game's first seconds. True when it counts as running; false when it ended (reported).
bool watch_start(AppHandle& app, GameProcess& game, const PackContext& ctx,
                 const fs::path& launch_log, SystemTime start) {
  for (int check = 0; check <= kStartChecks; ++check) {
    const bool final_check = check == kStartChecks;
    auto status = game.check();
    if (!status) {
      if (final_check) return true;
      fail(app, make_error("Игра не запустилась: " + describe_start_failure(status.error()),
                           status.error().message));
      check = kStartChecks - 1;  // straight on to the final check
      continue;
    }
    if (*status) {
      // An exit on the final check is reported like any other early exit.
      report(app, describe_game_exit(ctx.instance_dir, launch_log, **status, start, true));
      return false;
    }
    if (!final_check) pause_for(kStartCheckPause);
  }
  return true;
}

void run_game(AppHandle& app, GameProcess& game, const PackContext& ctx, SystemTime start) {
  const fs::path launch_log = launch_log_path(ctx.instance_dir);
  if (!watch_start(app, game, ctx, launch_log, start)) return;

  game_running.exchange(true);
  emit_milestone(app, milestones::kRunning);
  emit_launcher_state(app);
  if (minimize_on_play()) (void)app.minimize_main_window();

  auto status = game.wait();
  game_running.exchange(false);
  emit_launcher_state(app);
  if (!status) {
    append_launcher_log("ожидание завершения игры не удалось: " + status.error().message);
    emit_progress(app, "", 0, 1);
    return;
  }
  if (*status == 0 &&
      !newest_crash_report(ctx.instance_dir, crash_report_threshold(start)).has_value()) {
    emit_progress(app, "", 0, 1);
    return;
  }
  report(app, describe_game_exit(ctx.instance_dir, launch_log, *status, start, false));
}

void run_job(AppHandle& app, JobMode mode, PackContext ctx, const PlayJobSteps& steps) {
  if (mode == JobMode::kPlay && repair_owed(ctx)) {
    append_launcher_log("установка и запуск: восстановление не было завершено, оно идёт снова");
    mode = JobMode::kReinstall;
  }
  const std::optional<bool> install = decide_install(app, ctx, mode);
  if (!install) return;
  if (*install) {
    if (Status s = steps.install(app, ctx, mode); !s) return fail(app, s.error());
    if (mode == JobMode::kReinstall) repair_done(ctx);
  }
  if (Status s = steps.ensure_java17(app, ctx); !s) return fail(app, s.error());
  remember_provided_java(app, ctx);
  const Result<fs::path> agent = provide_agent(app, ctx, steps);
  if (!agent) return fail(app, agent.error());

  emit_milestone(app, milestones::kLaunching);
  auto game = steps.launch(ctx, *agent);
  if (!game) return fail(app, game.error());
  const SystemTime start = std::chrono::system_clock::now();
  run_game(app, **game, ctx, start);
}

// Runs `job` as the whole of the job: an exception ends it with the player's sentence, and the
// flags are released whatever happened.
template <typename Job>
void run_guarded(AppHandle& app, Job&& job) {
  try {
    job();
  } catch (const std::exception& e) {
    // A step that throws is a fault of that step; the job still ends and frees the launcher.
    fail(app, make_error(std::string(kJobFault),
                         std::string("исключение в задаче установки и запуска: ") + e.what()));
  }
  game_running.exchange(false);
  job_busy.exchange(false);
}

// A nick or UUID stored before the login checked the site's replies (an older build kept them as
// they came) would become values of the game's command line. Such a session is dropped, the
// page is told, and the player signs in again; none when the stored pair keeps the login's rules.
std::optional<Error> refuse_stored_login(AppHandle& app, const PackContext& ctx) {
  if (is_valid_nick(ctx.username) && (ctx.uuid.empty() || is_valid_uuid(ctx.uuid))) {
    return std::nullopt;
  }
  const auto shown = [](const std::string& v) {
    return json(v).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  const std::string detail = "stored nick " + shown(ctx.username) + " or uuid " + shown(ctx.uuid) +
                             " breaks the login's rules; the session is dropped";
  append_launcher_log("установка и запуск: " + detail);
  update_settings([&](Settings& s) {
    // Only the session the refusal read: a login since then stays.
    if (!s.is_object() || trim_ws(get_string(s, "access_token").value_or("")) != ctx.access_token) {
      return false;
    }
    s["username"] = "";
    drop_session(s);
    return true;
  });
  set_auth_notice_text(std::string(kStoredLoginRefusal));
  emit_launcher_state(app);
  return make_error(std::string(kStoredLoginRefusal), detail);
}

// The refusals after the placeholder check (no login, a stored login that breaks the login's
// rules, a job running), then the start.
Result<json> start_job(const AppHandlePtr& app, JobMode mode, PackContext ctx, PlayJobSteps steps) {
  if (ctx.username.empty() || ctx.access_token.empty()) {
    return make_error("Сначала войди в аккаунт с сайта");
  }
  if (std::optional<Error> refused = refuse_stored_login(*app, ctx)) return *refused;
  if (job_busy.exchange(true)) return make_error("Уже идёт установка или запуск");
  const bool started =
      BackgroundJobs::start("play", [app, mode, ctx = std::move(ctx), steps = std::move(steps)] {
        play_thread(app, mode, ctx, steps);
      });
  if (!started) {
    job_busy.store(false);
    append_launcher_log("не удалось создать поток задачи установки и запуска");
    return make_error("Не удалось начать установку или запуск");
  }
  return json{{"ok", true}};
}

}  // namespace

void play_thread(const AppHandlePtr& app, JobMode mode, const PlayJobSteps& steps) {
  run_guarded(*app, [&] { run_job(*app, mode, selected_pack_context(), steps); });
}

void play_thread(const AppHandlePtr& app, JobMode mode, const PackContext& ctx,
                 const PlayJobSteps& steps) {
  run_guarded(*app, [&] { run_job(*app, mode, ctx, steps); });
}

Result<json> start_pack_job(const AppHandlePtr& app, JobMode mode, PlayJobSteps steps) {
  // One load of each for the whole request: the refusals and the job see the same files.
  const LauncherConfig config = load_launcher_config();
  const Settings settings = load_settings();
  const PackRecord pack = select_pack(config_packs(config), settings);
  if (placeholder_pack(pack)) return make_error(std::string(kPlaceholderRefusal));
  return start_job(app, mode, build_pack_context(config, settings, pack), std::move(steps));
}

Result<json> start_pack_job_for(const AppHandlePtr& app, JobMode mode, const json& pack,
                                PlayJobSteps steps) {
  if (placeholder_pack(pack)) return make_error(std::string(kPlaceholderRefusal));
  return start_job(app, mode, build_pack_context(load_launcher_config(), pack), std::move(steps));
}

Result<json> run_pack_job_command(const AppHandlePtr& app, JobMode mode) {
  if (!job_busy.load()) (void)refresh_packs_feed(*app, kPacksFeedJobSeconds);
  return start_pack_job(app, mode);
}

}  // namespace veltrin
