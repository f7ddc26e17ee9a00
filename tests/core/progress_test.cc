#include "core/progress.h"

#include <gtest/gtest.h>

#include <functional>

#include "play/progress_stages.h"
#include "support/fake_clock.h"
#include "support/recording_app.h"

namespace veltrin {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::RecordingApp;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The throttle is process-wide: start every test from a quiet record (last value 0).
    emit_progress(app_, "", 0, 1);
    clock_.advance(milliseconds(1000));
    app_.clear();
  }
  std::vector<json> sent() const { return app_.payloads("launcher-progress"); }
  json last() const { return sent().back(); }

  FakeClock clock_;
  RecordingApp app_;
};

TEST_F(ProgressTest, ThrottleDropsWithin200msAndNeverGoesBack) {
  emit_progress_throttled(app_, "a", 40);
  clock_.advance(milliseconds(100));
  emit_progress_throttled(app_, "b", 90);  // too soon, even though higher
  clock_.advance(milliseconds(99));
  emit_progress_throttled(app_, "c", 90);  // 199 ms after "a"
  clock_.advance(milliseconds(1));
  emit_progress_throttled(app_, "d", 10);  // 200 ms: sent, but carries the last value
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[0], (json{{"text", "a"}, {"value", 40}, {"max", 100}}));
  EXPECT_EQ(sent()[1], (json{{"text", "d"}, {"value", 40}, {"max", 100}}));

  // An unthrottled event also starts the 200 ms window, and records its value even when 0.
  clock_.advance(milliseconds(500));
  emit_progress(app_, "Ошибка", 0, 100);
  clock_.advance(milliseconds(150));
  emit_progress_throttled(app_, "e", 5);
  EXPECT_EQ(sent().size(), 3u);
  clock_.advance(milliseconds(50));
  emit_progress_throttled(app_, "f", 5);  // after a failure, low values are fine again
  EXPECT_EQ(last()["value"], 5);

  // A clock that reads earlier than the last emission drops the event.
  clock_.advance(milliseconds(-1000));
  emit_progress_throttled(app_, "g", 50);
  EXPECT_EQ(sent().size(), 4u);
}

TEST_F(ProgressTest, ZeroBecomesOneAndStageStartsNeverReadAsFailure) {
  emit_progress_throttled(app_, "x", 0);
  EXPECT_EQ(last()["value"], 1);

  clock_.advance(milliseconds(300));
  progress_start_text(ProgressStage{"Этап", " (s)", 0, 10}, app_);
  EXPECT_EQ(last(), (json{{"text", "Этап · 0% (s)"}, {"value", 1}, {"max", 100}}));

  // A stage start resets the floor to its base, below a higher earlier value.
  emit_progress(app_, "big", 80, 100);
  progress_start_text(stages::kPackExtract, app_);
  EXPECT_EQ(last(), (json{{"text", "Распаковка сборки · 0%"}, {"value", 33}, {"max", 100}}));
  clock_.advance(milliseconds(200));
  progress_stage_step(stages::kPackExtract, app_, 1, 2);
  EXPECT_EQ(last(), (json{{"text", "Распаковка сборки · 50%"}, {"value", 39}, {"max", 100}}));
}

TEST_F(ProgressTest, StageStepPercentages) {
  const ProgressStage update = stages::install_stage(true);
  struct Case {
    uint64_t done, total;
    std::string text;
    uint64_t value;
  } cases[] = {
      {0, 10, "Обновление сборки · 0% (настройки и карты сохраняются)", 45},
      {99, 100, "Обновление сборки · 99% (настройки и карты сохраняются)", 59},
      {500, 100, "Обновление сборки · 100% (настройки и карты сохраняются)", 60},
      {UINT64_MAX, UINT64_MAX, "Обновление сборки · 1% (настройки и карты сохраняются)", 45},
      {7, 0, "Обновление сборки · 0% (настройки и карты сохраняются)", 45},
  };
  for (const auto& c : cases) {
    progress_start_text(update, app_);  // resets the floor between cases
    clock_.advance(milliseconds(200));
    progress_stage_step(update, app_, c.done, c.total);
    EXPECT_EQ(last()["text"], c.text) << c.done << "/" << c.total;
    EXPECT_EQ(last()["value"], c.value) << c.done << "/" << c.total;
  }
}

TEST_F(ProgressTest, DownloadTemplates) {
  const uint64_t MiB = 1048576;
  struct Case {
    uint64_t done, total, transferred;
    long elapsed_ms;
    std::string text;
    uint64_t value;
  } cases[] = {
      {50 * MiB, 100 * MiB, 50 * MiB, 20000, "Загрузка сборки · 50% · 50 / 100 МБ · 2.5 МБ/с", 15},
      {20971520, 20971520, 2048, 200, "Загрузка сборки · 100% · 20 / 20 МБ · 4 КБ/с", 30},
      {20971519, 20971519, 1023, 1000, "Загрузка сборки · 100% · 1023 Б/с", 30},
      {30 * MiB, 20 * MiB, 0, 1000, "Загрузка сборки · 100% · 20 / 20 МБ · 0 Б/с", 30},
      {3 * MiB, 0, 3 * MiB, 2000, "Загрузка сборки · 3 МБ · 1.5 МБ/с", 1},
      {1, 4, 1, 1000, "Загрузка сборки · 25% · 1 Б/с", 8},
  };
  for (const auto& c : cases) {
    progress_start_text(stages::kPackDownload, app_);
    const MonoTime started = clock_.peek();
    clock_.advance(milliseconds(c.elapsed_ms));  // at least 200 ms, past the throttle
    progress_update_text(stages::kPackDownload, app_, c.done, c.total, c.transferred, started);
    EXPECT_EQ(last()["text"], c.text);
    EXPECT_EQ(last()["value"], c.value) << c.text;
  }
}

// A line says it waits for the network while a download is under way (its start and its updates
// below 100 %), and never for work on the machine, nor once the bytes are all in (Java is then
// unpacked under its download's last line).
TEST_F(ProgressTest, OnlyDownloadsUnderWayWaitForTheNetwork) {
  const uint64_t MiB = 1048576;
  const MonoTime started = clock_.peek();
  StageProgress java(app_, stages::kJava);
  StageProgress libraries(app_, stages::kLibraries);
  StageProgress extract(app_, stages::kPackExtract);
  StageProgress check(app_, stages::kPackCheck);
  const struct Case {
    const char* what;
    std::function<void()> emit;
    bool network;
  } cases[] = {
      {"a download's start", [&] { java.begin(); }, true},
      {"a download at 0 %", [&] { java.bytes(0, 100 * MiB, 0, started); }, true},
      {"a download at 99 %", [&] { java.bytes(99 * MiB, 100 * MiB, MiB, started); }, true},
      {"a download of unknown size", [&] { java.bytes(3 * MiB, 0, MiB, started); }, true},
      {"a download whose bytes are in", [&] { java.bytes(5 * MiB, 5 * MiB, MiB, started); }, false},
      {"a batch under way", [&] { libraries.files(3, 10, MiB, started); }, true},
      {"a batch done", [&] { libraries.files(10, 10, MiB, started); }, false},
      {"the agent's download", [&] { emit_milestone(app_, milestones::kAgent); }, true},
      {"unpacking's start", [&] { extract.begin(); }, false},
      {"unpacking", [&] { extract.step(3, 10); }, false},
      {"a digest check", [&] { check.step(3, 10); }, false},
      {"the Forge installer", [&] { emit_milestone(app_, milestones::kForgeInstall); }, false},
  };
  for (const Case& c : cases) {
    progress_start_text(ProgressStage{"Сброс", "", 0, 1}, app_);  // resets the floor
    clock_.advance(milliseconds(300));
    app_.clear();
    c.emit();
    ASSERT_EQ(sent().size(), 1u) << c.what;
    EXPECT_EQ(last().value("network", false), c.network) << c.what << ": " << last();
    EXPECT_TRUE(!last().contains("network") || last()["network"] == true) << c.what;
  }
}

// Work that reaches its total inside the 200 ms window still shows it: a stage that ends that
// fast would otherwise keep "· 0%" on the line through whatever follows it. The end is sent
// once; later ends and plain updates stay throttled.
TEST_F(ProgressTest, TheEndOfAStageIsShownEvenInsideTheWindow) {
  const uint64_t MiB = 1048576;
  MonoTime started;  // each case's download starts with its stage
  struct Case {
    const char* name;
    std::function<void(StageProgress&)> step;  // reports the end of the work
    std::string text;
    uint64_t value;
  } cases[] = {
      {"step", [](StageProgress& p) { p.step(7, 7); }, "Загрузка Java · 100%", 70},
      {"bytes", [&](StageProgress& p) { p.bytes(30 * MiB, 30 * MiB, 30 * MiB, started); },
       "Загрузка Java · 100% · 30 / 30 МБ · 60.0 МБ/с", 70},
      {"files", [&](StageProgress& p) { p.files(40, 40, 2048, started); },
       "Загрузка Java · 100% · 4 КБ/с", 70},
  };
  for (const auto& c : cases) {
    StageProgress progress(app_, stages::kJava);
    progress.begin();
    started = clock_.peek();
    clock_.advance(milliseconds(10));
    progress.step(1, 2);  // a plain update inside the window: dropped
    EXPECT_EQ(last()["text"], "Загрузка Java · 0%") << c.name;
    c.step(progress);
    EXPECT_EQ(last(), (json{{"text", c.text}, {"value", c.value}, {"max", 100}})) << c.name;
    const size_t count = sent().size();
    c.step(progress);  // the end again, still inside the window: nothing more
    progress.step(1, 2);
    EXPECT_EQ(sent().size(), count) << c.name;
    clock_.advance(milliseconds(300));
  }
  // Without a total there is no end to show.
  progress_start_text(stages::kJava, app_);
  progress_stage_step(stages::kJava, app_, 5, 0);
  EXPECT_EQ(last()["text"], "Загрузка Java · 0%");
}

// A stage's line never goes back: a stream started afresh after a failed attempt, or a file read
// again after its join, stays out of sight until it passes what was shown; a second start once
// past 0 % is not shown.
TEST_F(ProgressTest, AStagesLineNeverGoesBack) {
  const uint64_t MiB = 1048576;
  const MonoTime started = clock_.peek();
  StageProgress pack(app_, stages::kPackDownload);
  pack.begin();
  // The line's text up to its percentage.
  const auto head = [&] {
    const std::string text = last()["text"];
    return text.substr(0, text.find('%') + 1);
  };
  const auto at = [&](uint64_t done) {
    clock_.advance(milliseconds(300));
    pack.bytes(done * MiB, 100 * MiB, MiB, started);
    return head();
  };
  EXPECT_EQ(at(10), "Загрузка сборки · 10%");
  EXPECT_EQ(at(1), "Загрузка сборки · 10%") << "the restart keeps the figure";
  pack.begin();
  EXPECT_EQ(head(), "Загрузка сборки · 10%");
  EXPECT_EQ(at(12), "Загрузка сборки · 12%");

  StageProgress check(app_, stages::kPackCheck);
  check.begin();
  clock_.advance(milliseconds(300));
  check.step(6, 6);
  clock_.advance(milliseconds(300));
  check.begin();
  check.step(1, 6);
  EXPECT_EQ(last(), (json{{"text", "Проверка сборки · 100%"}, {"value", 33}, {"max", 100}}));
}

// Bytes that arrive again below the figure shown (a stream started afresh) keep the line going:
// each report is sent at the figure shown, saying that the download catches up and at what speed,
// and it still waits for the network; once past the figure, the line moves on as before.
TEST_F(ProgressTest, ARestartBelowTheFigureSaysItCatchesUp) {
  const uint64_t MiB = 1048576;
  StageProgress pack(app_, stages::kPackDownload);
  clock_.advance(milliseconds(300));
  pack.bytes(80 * MiB, 100 * MiB, 80 * MiB, clock_.peek() - milliseconds(4000));
  const json held = last();
  const MonoTime again = clock_.peek();
  for (const uint64_t done : {1, 40, 79}) {
    const size_t before = sent().size();
    clock_.advance(milliseconds(1000));
    pack.bytes(done * MiB, 100 * MiB, done * MiB, again);
    ASSERT_EQ(sent().size(), before + 1) << done;
    const std::string text = last()["text"];
    EXPECT_TRUE(text.starts_with("Загрузка сборки · 80% · повтор… · ")) << text;
    EXPECT_TRUE(text.ends_with(" МБ/с")) << text;
    EXPECT_EQ(last()["value"], held["value"]);
    EXPECT_EQ(last()["network"], true);
  }
  clock_.advance(milliseconds(1000));
  pack.bytes(90 * MiB, 100 * MiB, 90 * MiB, again);
  EXPECT_TRUE(
      last()["text"].get<std::string>().starts_with("Загрузка сборки · 90% · 90 / 100 МБ · "))
      << last();
}

// A stage's line shows the speed of the last seconds: a download that speeds up, or comes back
// after a stall, is not shown at its average since the start.
TEST_F(ProgressTest, TheSpeedShownIsThatOfTheLastSeconds) {
  const uint64_t MiB = 1048576;
  StageProgress progress(app_, stages::kJava);
  progress.begin();
  const MonoTime started = clock_.peek();
  uint64_t moved = 0;
  const auto second = [&](uint64_t bytes) {
    clock_.advance(milliseconds(1000));
    moved += bytes;
    progress.bytes(moved, 100 * MiB, moved, started);
    return last()["text"].get<std::string>();
  };
  EXPECT_EQ(second(MiB), "Загрузка Java · 1% · 1 / 100 МБ · 1.0 МБ/с");
  for (int s = 2; s <= 10; ++s) second(MiB);  // 1 MiB/s for 10 s
  for (int s = 11; s < 15; ++s) second(3 * MiB);
  EXPECT_EQ(second(3 * MiB), "Загрузка Java · 25% · 25 / 100 МБ · 3.0 МБ/с");  // average: 1.7
  // Nothing for 15 s, then 1 MiB: the rate since the last report a window old, not 26 MiB / 31 s.
  clock_.advance(milliseconds(15000));
  EXPECT_EQ(second(MiB), "Загрузка Java · 26% · 26 / 100 МБ · 64 КБ/с");
  // A new transfer (another start) starts afresh; a batch's files use the same speed.
  const MonoTime again = clock_.peek();
  clock_.advance(milliseconds(2000));
  progress.files(3, 4, 3 * MiB, again);
  EXPECT_EQ(last()["text"], "Загрузка Java · 75% · 1.5 МБ/с");
}

TEST_F(ProgressTest, SpeedFormatting) {
  const MonoTime t0 = clock_.peek();
  clock_.advance(milliseconds(2000));
  EXPECT_EQ(format_download_speed(3 * 1048576, t0), "1.5 МБ/с");
  EXPECT_EQ(format_download_speed(1048575 * 2, t0), "1024 КБ/с");
  EXPECT_EQ(format_download_speed(2047, t0), "1024 Б/с");  // 1023.5 rounds to even "1024"
  EXPECT_EQ(format_download_speed(0, t0), "0 Б/с");
  // A start in the future counts as half a second.
  EXPECT_EQ(format_download_speed(2048, clock_.peek() + milliseconds(5000)), "4 КБ/с");
}

TEST_F(ProgressTest, ConcurrentWorkersNeverInterleaveOrGoBack) {
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([this, w] {
      for (int i = 0; i < 500; ++i) {
        clock_.advance(milliseconds(1));
        emit_progress_throttled(app_, "w", uint64_t((w * 7 + i) % 100));
      }
    });
  }
  for (auto& t : workers) t.join();
  const auto events = sent();
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.size(), 4000u / 200 + 1);
  for (size_t i = 1; i < events.size(); ++i)
    EXPECT_GE(events[i]["value"].get<uint64_t>(), events[i - 1]["value"].get<uint64_t>());
}

// Work started ahead of its turn: while held, its events neither reach the page nor hold back the
// bar of the work whose turn it is (the shared record stays untouched); at its turn the stage
// starts and its latest update go out in order, then its events pass as they come. Other named
// events are never held.
TEST_F(ProgressTest, HeldProgressWaitsForItsTurn) {
  HeldProgress ahead(app_);
  StageProgress java(ahead, stages::kJava);
  java.begin();
  java.bytes(10, 100, 10, clock_.peek());
  clock_.advance(milliseconds(300));
  java.bytes(50, 100, 50, clock_.peek());
  ahead.emit("launcher-state", json::object());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(app_.payloads("launcher-state").size(), 1u);

  StageProgress pack(app_, stages::kPackDownload);
  pack.bytes(20, 100, 20, clock_.peek());
  EXPECT_EQ(last()["value"], 6);  // not held back by Java's 66

  ahead.release();
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[1]["text"], "Загрузка Java · 0%");
  EXPECT_EQ(sent()[1].value("network", false), true);  // kept with the event
  EXPECT_EQ(sent()[2]["value"], 66);
  clock_.advance(milliseconds(300));
  java.bytes(100, 100, 100, clock_.peek());
  EXPECT_EQ(last()["value"], 70);
}

}  // namespace
}  // namespace veltrin
