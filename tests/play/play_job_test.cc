/*
 * Drives the play job with scripted steps in place of the real install, Java, agent and launch,
 * and checks which steps ran, what the window was told and what was left on disk. The fixture
 * signs in, fills a PlayJobSteps with lambdas that note their calls, and hands it either to
 * play_thread on the test's own thread or to start_pack_job, which runs it in the background.
 * Events collect in the app, pauses in the fake clock, and the game's checks and wait follow a
 * script the test sets beforehand. Login, the busy flag and the script are shared state, so tests
 * with several runs reset what the next one reads.
 */
#include "play/play_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/background_jobs.h"
#include "core/data_dir.h"
#include "core/io_error.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "support/fake_clock.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A wait status keeps the exit code in its second byte and the signal in its low seven bits. So 1
// << 8 = 256 reads as "exited with code 1", while a plain 9 reads as "ended by signal 9", which
// the job reports as "код сигнал" instead of a number.
constexpr int kExitCode1 = 1 << 8;  // raw wait status of exit(1)
constexpr int kKilledStatus = 9;    // raw wait status of SIGKILL

class CountingApp final : public testing::RecordingApp {
 public:
  // Counted rather than done. The counter is atomic because a job started through start_pack_job
  // calls the app from another thread than the test's.
  bool minimize_main_window() override {
    ++minimized;
    return false;
  }
  std::atomic<int> minimized{0};

  // "launcher-state" as "state(running)" / "state(idle)", progress as "text|value/max".
  std::vector<std::string> lines() const {
    // Flattens the events into strings so that a test can compare a whole run, order included, in
    // one assertion. Any event not named "launcher-state" is read as progress and must carry text,
    // value and max, as those are read without a default.
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == "launcher-state") {
        out.push_back(e.payload.value("game_running", false) ? "state(running)" : "state(idle)");
      } else {
        out.push_back(e.payload["text"].get<std::string>() + "|" +
                      std::to_string(e.payload["value"].get<uint64_t>()) + "/" +
                      std::to_string(e.payload["max"].get<uint64_t>()));
      }
    }
    return out;
  }
};

// A game whose checks answer from a script (then "still running"), and whose wait answers once
// `on_wait` has run.
struct GameScript {
  // Answers are used up from the front, one for each check. Left empty, the game counts as running
  // at every check and the job goes on to the wait.
  std::vector<Result<std::optional<int>>> checks;
  Result<int> waited = 0;
  // Runs inside wait(), before the result is returned, so what it does happens while the job still
  // takes the game for running.
  std::function<void()> on_wait;
  int checks_made = 0;
  bool waited_for = false;
};

// Refers to the test's script instead of copying it: the job owns and destroys the game, yet the
// test can still read checks_made and waited_for afterwards. The script therefore has to outlive
// the game.
class ScriptedGame final : public GameProcess {
 public:
  explicit ScriptedGame(GameScript& s) : s_(s) {}
  Result<std::optional<int>> check() override {
    // The count goes up past the end of the script too. With two scripted answers, calls 0 and 1
    // use them, and calls 2 to 8 answer "running" but still bring checks_made to 9.
    const size_t i = static_cast<size_t>(s_.checks_made++);
    if (i < s_.checks.size()) return s_.checks[i];
    return std::optional<int>();
  }
  Result<int> wait() override {
    s_.waited_for = true;
    if (s_.on_wait) s_.on_wait();
    return s_.waited;
  }

 private:
  GameScript& s_;
};

// The three outcomes of a check: an empty optional means still running, a filled one means ended
// with that raw status, and an error means the check itself failed and says nothing about the
// game.
Result<std::optional<int>> running() { return std::optional<int>(); }
Result<std::optional<int>> ended(int status) { return std::optional<int>(status); }
Result<std::optional<int>> check_failed() { return os_error(EINTR); }

// Each test gets its own home directory and a signed-in user. tmp_ is declared before home_
// because members are built in that order and HOME is made from the temporary path; both are in
// place before the constructor's body saves any settings.
class PlayJob : public ::testing::Test {
 protected:
  PlayJob() : home_("HOME", (tmp_ / "home").string()) {
    // Flags such as job_busy are global, so a value left by an earlier test would change this one.
    // The reset comes before log_in so that it cannot undo the login.
    reset_shared_state_for_tests();
    log_in();
    // The lambdas capture this and read install_result_, agent_fetched_ and game_ when called, so
    // a test can change those after construction. A job running in the background must end before
    // the fixture is destroyed.
    steps_.install = [this](AppHandle&, PackContext&, JobMode) {
      calls_.push_back("install");
      return install_result_;
    };
    steps_.ensure_java17 = [this](AppHandle&, const PackContext&) {
      calls_.push_back("java");
      return ok_status();
    };
    steps_.ensure_agent = [this](const fs::path& cache,
                                 const std::function<void()>& before_fetch) -> Result<fs::path> {
      calls_.push_back("agent");
      // Calling before_fetch is what makes the job announce the download; without the call the
      // agent's path is returned and no milestone appears.
      if (agent_fetched_) before_fetch();
      return cache / "authlib-injector.jar";
    };
    steps_.launch = [this](const PackContext&,
                           const fs::path& agent) -> Result<std::unique_ptr<GameProcess>> {
      calls_.push_back("launch");
      launched_with_ = agent;
      // Every launch plays from the same game_, so checks_made carries over into a second run
      // unless the test assigns a fresh script.
      return std::unique_ptr<GameProcess>(std::make_unique<ScriptedGame>(game_));
    };
  }
  ~PlayJob() override { reset_shared_state_for_tests(); }

  void log_in(const std::string& name = "Steve", json extra = json::object()) {
    json s = {{"username", name},
              {"access_token", "token-1"},
              {"uuid", "0f6c5a2e-8c44-4cbe-9a51-52d0d5b7f0aa"}};
    // Applied last, so a key in extra replaces the default of the same name.
    s.update(extra);
    save_settings(s);
  }
  fs::path instance() const { return data_dir() / "instances/tfg"; }
  fs::path launch_log() const { return instance() / "logs/launcher-launch.log"; }
  // Runs the job on this thread, as the job thread would.
  void run(JobMode mode = JobMode::kPlay) {
    // play_thread expects the flag to be taken already, as start_pack_job does before a job
    // begins, and gives it back at the end. Setting it here makes the check after the run
    // meaningful.
    job_busy = true;
    play_thread(app_, mode, steps_);
    EXPECT_FALSE(job_busy.load());
    EXPECT_FALSE(game_running.load());
  }

  TempDir tmp_;
  ScopedEnv home_;
  testing::FakeClock clock_;
  std::shared_ptr<CountingApp> app_ = std::make_shared<CountingApp>();
  PlayJobSteps steps_;
  Status install_result_ = ok_status();
  std::vector<std::string> calls_;
  bool agent_fetched_ = true;  // the agent stand-in fetches (and so announces) the jar
  fs::path launched_with_;     // the agent jar the launch got
  GameScript game_;
};

// Eight pauses of 500. The job checks, then pauses, eight times, and checks once more after the
// last pause, so a full watch means nine checks. The parentheses matter: braces would make a list
// of the two numbers 8 and 500.
const std::vector<long> kFullWatch(8, 500);

TEST_F(PlayJob, AGameThatRunsAndEndsCleanlyGoesThroughEveryEventInOrder) {
  // A provided runtime is remembered for a blank Java choice; the window is minimised on start.
  log_in("Steve", {{"minimize_on_play", true}});
  const fs::path java = data_dir() / "minecraft/runtime/temurin-17-x64/jdk/bin/java";
  write_file(java, "");
  // Only the first two checks are scripted; the other seven of the watch fall back to "running".
  game_.checks = {running(), running()};
  game_.waited = 0;

  run();
  EXPECT_EQ(calls_, (std::vector<std::string>{"install", "java", "agent", "launch"}));
  EXPECT_EQ(app_->lines(), (std::vector<std::string>{
                               "state(idle)",
                               "Загрузка authlib-injector…|99/100",
                               "Запуск игры…|99/100",
                               "Игра запущена|99/100",
                               "state(running)",
                               "state(idle)",
                               "|0/1",
                           }));
  EXPECT_EQ(game_.checks_made, 9);
  EXPECT_EQ(clock_.pauses(), kFullWatch);
  EXPECT_EQ(app_->minimized.load(), 1);
  EXPECT_EQ(load_settings()["java_path"], java.string());
  EXPECT_EQ(launched_with_, data_dir() / "cache/authlib-injector.jar");
}

// run() goes straight to play_thread and so passes by the login check of start_pack_job, which
// refuses a blank token. That is how the launch without an agent can be reached here.
TEST_F(PlayJob, AChosenJavaIsKeptAndNoTokenMeansNoAgent) {
  const fs::path chosen = tmp_ / "my-java/bin/java";
  write_file(chosen, "");
  log_in("Steve", {{"java_path", chosen.string()}});
  // The provided runtime is present as well, so the test shows that the chosen Java wins over it;
  // without this file there would be nothing to replace the choice with.
  write_file(data_dir() / "minecraft/runtime/temurin-17-x64/jdk/bin/java", "");
  // Without a token neither the agent check nor its milestone happen.
  json s = load_settings();
  s["access_token"] = "";
  save_settings(s);
  run();
  EXPECT_EQ(load_settings()["java_path"], chosen.string());
  EXPECT_EQ(calls_, (std::vector<std::string>{"install", "java", "launch"}));
  EXPECT_EQ(app_->lines().front(), "Запуск игры…|99/100");
  EXPECT_TRUE(launched_with_.empty());

  // Signed in with the agent already in place: asked for once, no milestone, its path launched.
  log_in("Steve", {{"java_path", chosen.string()}});
  agent_fetched_ = false;
  calls_.clear();
  // The earlier run's events have to go, or front() would still look at them.
  app_->clear();
  run();
  EXPECT_EQ(calls_, (std::vector<std::string>{"install", "java", "agent", "launch"}));
  EXPECT_EQ(app_->lines().front(), "Запуск игры…|99/100");
  EXPECT_EQ(launched_with_, data_dir() / "cache/authlib-injector.jar");
}

TEST_F(PlayJob, ExitsAreReportedAsTheyHappen) {
  const std::string log = launch_log().string();
  const fs::path report = instance() / "crash-reports/crash-1.txt";
  // One row is one run. Three "running" answers followed by an end give three pauses, as the
  // fourth check finds the end before its pause. A failed check stops the watch at once and a
  // single final check decides: failing on the second check leaves one pause, failing on the first
  // leaves none.
  struct Case {
    const char* what;
    std::vector<Result<std::optional<int>>> checks;
    Result<int> waited;
    // Writes a report during the wait. It outweighs exit code 0: the job then reports an error and
    // names the report, not the log.
    bool crash_report_on_exit;
    std::vector<std::string> tail;  // the events from "Запуск игры…" on
    std::vector<long> pauses;
  } cases[] = {
      {"ends during the watch",
       {running(), running(), running(), ended(kExitCode1)},
       0,
       false,
       {"Запуск игры…|99/100", "Игра закрылась сразу (код 1). Лог: " + log + "|0/100"},
       {500, 500, 500}},
      {"ends on the final check of the watch",
       {running(), running(), running(), running(), running(), running(), running(), running(),
        ended(0)},
       0,
       false,
       {"Запуск игры…|99/100", "Игра закрылась сразу (код 0). Лог: " + log + "|0/100"},
       kFullWatch},
      {"a check fails, the final check finds it running",
       {running(), check_failed()},
       0,
       false,
       {"Запуск игры…|99/100", "Игра не запустилась: операция прервана, попробуй ещё раз|0/100",
        "Игра запущена|99/100", "state(running)", "state(idle)", "|0/1"},
       {500}},
      {"a check fails, the final check finds it ended",
       {check_failed(), ended(kKilledStatus)},
       0,
       false,
       {"Запуск игры…|99/100", "Игра не запустилась: операция прервана, попробуй ещё раз|0/100",
        "Игра закрылась сразу (код сигнал). Лог: " + log + "|0/100"},
       {}},
      {"killed by a signal after it ran",
       {},
       kKilledStatus,
       false,
       {"Запуск игры…|99/100", "Игра запущена|99/100", "state(running)", "state(idle)",
        "Игра закрылась с ошибкой (код сигнал). Лог: " + log + "|0/100"},
       kFullWatch},
      {"exit code 0 with a new crash report",
       {},
       0,
       true,
       {"Запуск игры…|99/100", "Игра запущена|99/100", "state(running)", "state(idle)",
        "Игра закрылась с ошибкой. Отчёт: " + report.string() + "|0/100"},
       kFullWatch},
      {"the wait fails",
       {},
       Result<int>(os_error(ECHILD)),
       false,
       {"Запуск игры…|99/100", "Игра запущена|99/100", "state(running)", "state(idle)", "|0/1"},
       kFullWatch},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The report has the same path in each row, so one left over would already be there at launch
    // and would not count as new.
    fs::remove_all(instance() / "crash-reports");
    app_->clear();
    // Also sets checks_made back to 0. Otherwise the index would go on from the previous row and
    // skip this row's answers.
    game_ = GameScript{};
    game_.checks = c.checks;
    game_.waited = c.waited;
    if (c.crash_report_on_exit) game_.on_wait = [&] { write_file(report, "boom"); };
    // The clock keeps the pauses of earlier rows, so the row's own are those recorded after this
    // point.
    const size_t pauses_before = clock_.pauses().size();
    run();
    auto lines = app_->lines();
    // What comes before the launch text is not this test's subject. If the text is missing, the
    // range is empty and the comparison with the tail fails.
    auto from = std::find(lines.begin(), lines.end(), "Запуск игры…|99/100");
    EXPECT_EQ(std::vector<std::string>(from, lines.end()), c.tail);
    auto pauses = clock_.pauses();
    EXPECT_EQ(std::vector<long>(pauses.begin() + static_cast<long>(pauses_before), pauses.end()),
              c.pauses);
  }
  // A failed wait is written to the log.
  EXPECT_NE(read_file(data_dir() / "launcher.log").find("No child processes (os error 10)"),
            std::string::npos);
}

TEST_F(PlayJob, FailedStepsEndTheJobWithTheirText) {
  install_result_ = make_error("В архиве нет папки mods. Нашёл: пустой архив");
  run();
  EXPECT_EQ(calls_, std::vector<std::string>{"install"});
  EXPECT_EQ(app_->lines(),
            std::vector<std::string>{"В архиве нет папки mods. Нашёл: пустой архив|0/100"});

  install_result_ = ok_status();
  calls_.clear();
  app_->clear();
  // Replaces the recording launch, so this run adds no "launch" to calls_; the error text in the
  // last event is the proof.
  steps_.launch = [](const PackContext&, const fs::path&) -> Result<std::unique_ptr<GameProcess>> {
    return make_error("Нет mainClass");
  };
  run();
  EXPECT_EQ(app_->lines().back(), "Нет mainClass|0/100");
}

TEST_F(PlayJob, FailuresAreLoggedOnceWithTheirDetailAndAThrowingStepReadsInRussian) {
  const fs::path log = data_dir() / "launcher.log";
  // The first text is for the player and the second is the detail. The window must show the first
  // alone, while the log joins both on one line.
  install_result_ = make_error("Соединение с сервером 127.0.0.1:9 оборвалось.",
                               "https://127.0.0.1:9/pack.zip: curl error 56 (Failure when "
                               "receiving data from the peer)");
  run();
  EXPECT_EQ(app_->lines(),
            std::vector<std::string>{"Соединение с сервером 127.0.0.1:9 оборвалось.|0/100"});
  const std::string line =
      "] установка и запуск: Соединение с сервером 127.0.0.1:9 оборвалось. | подробности: "
      "https://127.0.0.1:9/pack.zip: curl error 56 (Failure when receiving data from the peer)\n";
  std::string logged = read_file(log);
  ASSERT_NE(logged.find(line), std::string::npos) << logged;
  // The search starts right after the expected line, so a second log entry for the same failure
  // would be found.
  EXPECT_EQ(logged.find("оборвалось", logged.find(line) + line.size()), std::string::npos);

  // An exception's own (English) words go to the log only.
  fs::remove(log);
  app_->clear();
  // The exception leaves the step and must be turned into an ordinary failure inside play_thread,
  // which still frees the busy flag, as run() checks.
  steps_.install = [](AppHandle&, PackContext&, JobMode) -> Status {
    throw std::runtime_error("basic_string::_M_create");
  };
  run();
  EXPECT_EQ(app_->lines(), std::vector<std::string>{
                               "Установка прервалась из-за внутренней ошибки лаунчера. Подробности "
                               "записаны в launcher.log; попробуй ещё раз.|0/100"});
  logged = read_file(log);
  EXPECT_NE(logged.find("| подробности: исключение в задаче установки и запуска: "
                        "basic_string::_M_create\n"),
            std::string::npos)
      << logged;
}

// The installed record of the pack: version 0.13.15 build `build` (the configured one is build 4).
void install_meta(const fs::path& instance, int build) {
  write_file(instance / "pack-meta.json",
             R"({"installed_version":"0.13.15","build":)" + std::to_string(build) +
                 R"(,"layout":"5","minecraft":"1.20.1","forge":"47.4.13"})");
  // Gives the repair a mods folder to remove; without it, the later check that the folder is gone
  // would prove nothing.
  write_file(instance / "mods/a.jar", "");
}

TEST_F(PlayJob, RepairAndDowngradeRules) {
  // A newer build installed: both modes refuse while the pack is not ready, and nothing changes.
  install_meta(instance(), 5);
  // Installed build 5 against configured build 4 is a downgrade. calls_ stays empty over both
  // modes, so the refusal comes before the install step.
  for (JobMode mode : {JobMode::kPlay, JobMode::kReinstall}) {
    app_->clear();
    run(mode);
    EXPECT_EQ(app_->lines(),
              std::vector<std::string>{
                  "Сейчас указана сборка 0.13.15 (билд 4), а установлена более новая 0.13.15 "
                  "(билд 5). Откат не выполняю — напиши администрации.|0/100"});
  }
  EXPECT_TRUE(calls_.empty());

  // A repair of another version while the feed is unknown deletes nothing.
  install_meta(instance(), 3);
  // Build 3 differs from the configured 4, so a repair would have to move to another version.
  // Refusing before the removal keeps the record and leaves the player with what was installed.
  app_->clear();
  run(JobMode::kReinstall);
  EXPECT_EQ(app_->lines(),
            std::vector<std::string>{"Сайт не ответил — не знаю актуальную версию сборки. Попробуй "
                                     "«Восстановить» позже.|0/100"});
  EXPECT_TRUE(fs::exists(instance() / "pack-meta.json"));
  EXPECT_TRUE(calls_.empty());

  // The same version: the record and the mods go, and the pack is installed again.
  install_meta(instance(), 4);
  // The checks sit inside the step because only there can the order be seen: the record and the
  // mods must be gone by the time the install begins, not merely at the end of the job.
  steps_.install = [this](AppHandle&, PackContext&, JobMode mode) {
    calls_.push_back("install");
    EXPECT_EQ(mode, JobMode::kReinstall) << "a repair's install judges files by their content";
    EXPECT_FALSE(fs::exists(instance() / "pack-meta.json"));
    EXPECT_FALSE(fs::exists(instance() / "mods"));
    return ok_status();
  };
  run(JobMode::kReinstall);
  EXPECT_EQ(calls_.front(), "install");
}

TEST_F(PlayJob, RefusalsStartNoJob) {
  // A refusal is more than its text: no background job, no event and no step may follow. The
  // ASSERT leaves only this lambda, not the test around it.
  auto expect_refused = [&](const char* text) {
    auto answer = start_pack_job(app_, JobMode::kPlay, steps_);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, text);
    EXPECT_TRUE(BackgroundJobs::running().empty());
    EXPECT_TRUE(app_->events().empty());
    EXPECT_TRUE(calls_.empty());
  };
  // A placeholder card is refused before the login is looked at.
  save_settings(json::object());
  // Nobody is signed in at this point, yet the answer is about the card, which shows which check
  // comes first.
  auto placeholder = start_pack_job_for(app_, JobMode::kReinstall,
                                        {{"id", "demo-magic"}, {"placeholder", true}}, steps_);
  ASSERT_FALSE(placeholder.ok());
  EXPECT_EQ(placeholder.error().message, "Это тестовая карточка, файлов у неё нет");
  // Any other value of "placeholder" passes that check.
  for (json other : {json(false), json("true"), json(1)}) {
    auto answer =
        start_pack_job_for(app_, JobMode::kPlay, {{"id", "tfg"}, {"placeholder", other}}, steps_);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, "Сначала войди в аккаунт с сайта");
  }
  EXPECT_TRUE(BackgroundJobs::running().empty());
  EXPECT_FALSE(job_busy.load());

  for (const char* name : {"", "   "}) {
    save_settings(json{{"username", name}, {"access_token", "token-1"}});
    expect_refused("Сначала войди в аккаунт с сайта");
    EXPECT_FALSE(job_busy.load());
  }
  save_settings(json{{"username", "Steve"}, {"access_token", " "}});
  expect_refused("Сначала войди в аккаунт с сайта");

  log_in();
  // Stands in for a job already running. The refused start must leave the flag set, since clearing
  // it would let a second job in beside the first.
  job_busy = true;
  expect_refused("Уже идёт установка или запуск");
  EXPECT_TRUE(job_busy.load());  // still owned by the running job
  job_busy = false;
}

// A session stored before the login checked the site's replies: its nick or UUID never reaches
// a step (the launch builds the command line), the session is dropped and the page asks for a
// new sign-in.
TEST_F(PlayJob, AStoredNickOrUuidBreakingTheLoginRulesReachesNoStep) {
  // A well-formed UUID, so that "ab" and "St eve" are refused for the nick alone, just as "Steve"
  // is paired with broken UUIDs.
  const std::string valid_uuid = "0f6c5a2e8c444cbe9a5152d0d5b7f0aa";
  const struct {
    const char* nick;
    std::string uuid;
  } cases[] = {{"--server", "--demo"}, {"--server", ""},       {"Steve", "--demo"},
               {"ab", valid_uuid},     {"St eve", valid_uuid}, {"Steve", "u-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nick) + " / " + c.uuid);
    app_->clear();
    // Empties the previous row's notice, so the text read below must come from this row.
    set_auth_notice_text("");
    save_settings(json{{"username", c.nick},
                       {"access_token", "token-1"},
                       {"client_token", "c-1"},
                       {"uuid", c.uuid},
                       {"ram_gb", 6}});
    auto answer = start_pack_job(app_, JobMode::kPlay, steps_);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, "Сохранённый вход повреждён — войди снова");
    EXPECT_TRUE(BackgroundJobs::running().empty());
    EXPECT_FALSE(job_busy.load());
    EXPECT_TRUE(calls_.empty());
    const json stored = load_settings();
    for (const char* key : {"username", "uuid", "access_token", "client_token"}) {
      // A missing key and an empty one both count as dropped. ram_gb below shows that only the
      // session goes and the other settings stay.
      EXPECT_EQ(stored.value(key, std::string()), "") << key;
    }
    EXPECT_EQ(stored.value("ram_gb", 0), 6);
    EXPECT_EQ(auth_notice_text(), "Сохранённый вход повреждён — войди снова");
    EXPECT_EQ(app_->lines(), std::vector<std::string>{"state(idle)"});
  }
  const std::string log = read_file(data_dir() / "launcher.log");
  EXPECT_NE(log.find(R"(stored nick "--server" or uuid "--demo" breaks the login's rules)"),
            std::string::npos);

  // Both rules kept, the UUID written whole or grouped: the job starts.
  for (const std::string& uuid :
       {valid_uuid, std::string("0F6C5A2E-8C44-4CBE-9A51-52D0D5B7F0AA")}) {
    // The accepted forms are 32 hex digits in a row, or the same digits grouped 8-4-4-4-12 by
    // dashes, here in capitals.
    save_settings(json{{"username", "Steve_1"}, {"access_token", "token-1"}, {"uuid", uuid}});
    ASSERT_TRUE(start_pack_job(app_, JobMode::kPlay, steps_).ok());
    // The job's thread fills calls_ without a lock, so it must have ended before the test reads or
    // clears the list. The next start also needs the busy flag free again.
    ASSERT_TRUE(BackgroundJobs::wait_all_idle(std::chrono::seconds(30)));
    EXPECT_EQ(calls_.back(), "launch");
    calls_.clear();
  }
}

TEST_F(PlayJob, AStartedJobAnswersAtOnceAndFreesTheFlagWhenItEnds) {
  game_.waited = 0;
  auto answer = start_pack_job(app_, JobMode::kPlay, steps_);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(*answer, (json{{"ok", true}}));
  // The answer above came while the job could still be running. The flag, the script and the
  // events are settled only once it is idle; 30 seconds is a limit, not a delay.
  ASSERT_TRUE(BackgroundJobs::wait_all_idle(std::chrono::seconds(30)));
  EXPECT_FALSE(job_busy.load());
  EXPECT_TRUE(game_.waited_for);
  EXPECT_EQ(app_->lines().back(), "|0/1");
}

}  // namespace
}  // namespace veltrin
