// Progress of long work for the front end's one progress line ("launcher-progress"): the bar's
// stages, the two emitters and the texts they send, and `ProgressSink`, through which work that
// knows nothing of stages or the page (downloads, extraction, copying) reports how far it got.
//
// Two emitters share one process-wide record (last value, last time) under one lock that is also
// held while the event is sent, so events never interleave: `emit_progress` for stage starts,
// milestones and failures (never dropped), `emit_progress_throttled` for the stream of updates
// from downloads and checks (at most one per 200 ms across all threads, values never going back).
// The stage texts below send the update that reaches 100 % even inside the 200 ms, once, so the
// line never stays on a figure the work has passed.
// An event of a line that waits for the network (a download under way: its stage start, its
// updates below 100 %) carries "network": true, so the page can tell a silent server from work
// on the machine, which never carries it.
// The jobs own the table of their stages (play/progress_stages.h). Every function here may be
// called from any thread; none fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/clock.h"

namespace veltrin {

// One slice of the bar: work inside it maps its percentage p onto base + span * p / 100.
struct ProgressStage {
  std::string label;
  std::string suffix;
  uint64_t base = 0;
  uint64_t span = 0;
  bool network = false;  // a download's stage: its lines wait for the network until 100 %
};

void emit_progress(AppHandle& app, std::string_view text, uint64_t value, uint64_t max,
                   bool network = false);
void emit_progress_throttled(AppHandle& app, std::string_view text, uint64_t value);

// "{label} · 0%{suffix}" at max(base, 1), unthrottled; later throttled values start from there.
void progress_start_text(const ProgressStage& stage, AppHandle& app);

// "{label} · {p}%{suffix}" at base + span * p / 100, throttled; p = done * 100 / total capped
// at 100. Without a total (0) the value is the base and p reads 0.
void progress_stage_step(const ProgressStage& stage, AppHandle& app, uint64_t done, uint64_t total);

// Download progress of one file, throttled. `transferred` counts the bytes this download really
// moved since `started` and drives the speed; `done` and `total` (0 = unknown) the percentage.
void progress_update_text(const ProgressStage& stage, AppHandle& app, uint64_t done, uint64_t total,
                          uint64_t transferred, MonoTime started);

// "2.5 МБ/с", "4 КБ/с", "1023 Б/с"; elapsed time counts as at least 0.5 s.
std::string format_download_speed(uint64_t amount, MonoTime started);

// The speed of one transfer over its last seconds, so that a line shows what arrives now and not
// an average that a stall or a slow start drags on for minutes: `text(moved, started)` takes the
// bytes moved since `started` at each report and words the rate since the newest report at least
// kSpeedWindow old (since `started` over the first seconds). A new `started` is a new transfer.
// Reports may come from several threads at once.
inline constexpr std::chrono::seconds kSpeedWindow{5};
class RecentSpeed {
 public:
  std::string text(uint64_t moved, MonoTime started);

 private:
  std::mutex mu_;
  MonoTime started_{};                                 // guarded by mu_
  std::deque<std::pair<MonoTime, uint64_t>> samples_;  // guarded by mu_; oldest first
};

// min(done * 100 / total, 100) with done * 100 saturating; 0 when total is 0.
uint64_t progress_percent(uint64_t done, uint64_t total);

// What long work reports, in its own terms; the job that runs it decides what the player sees.
// Called from the working threads (several at once for parallel downloads).
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // The work starts.
  virtual void begin() = 0;
  // Bytes of one file: `done` of `total` (0 = unknown); `transferred` is what really moved over
  // the network since `started`, the basis of the speed.
  virtual void bytes(uint64_t done, uint64_t total, uint64_t transferred, MonoTime started) = 0;
  // Files of a batch: `done` of `total` finished, `transferred` bytes moved since `started`.
  virtual void files(uint64_t done, uint64_t total, uint64_t transferred, MonoTime started) = 0;
  // Items of other work (entries extracted, files copied): `done` of `total` (0 = unknown).
  virtual void step(uint64_t done, uint64_t total) = 0;
};

// A sink that shows the work as one stage of the bar: `begin` is `progress_start_text`, `bytes`
// is `progress_update_text`, `files` the percentage of finished files with the speed, `step` is
// `progress_stage_step`; the speeds are those of the last seconds (`RecentSpeed`). Its line never
// goes back: a report below the highest percentage it showed (a range fetched again, a stream
// started afresh, a file read again) is not shown, nor is a second start once it is past 0 %;
// reports without a total carry no percentage and are shown. Bytes or files reported below it
// still send the line, at the figure shown, with kCatchUpWord and the speed in place of its
// figures, so that the line goes on while the work catches up.
inline constexpr std::string_view kCatchUpWord = "повтор…";
class StageProgress final : public ProgressSink {
 public:
  StageProgress(AppHandle& app, ProgressStage stage) : app_(app), stage_(std::move(stage)) {}
  void begin() override;
  void bytes(uint64_t done, uint64_t total, uint64_t transferred, MonoTime started) override;
  void files(uint64_t done, uint64_t total, uint64_t transferred, MonoTime started) override;
  void step(uint64_t done, uint64_t total) override;

 private:
  // Whether a report at `done` of `total` keeps the line where it is or moves it on; notes it.
  bool onward(uint64_t done, uint64_t total);
  // The line at the figure shown, catching up at `speed`.
  void catch_up(const std::string& speed);

  AppHandle& app_;
  ProgressStage stage_;
  RecentSpeed speed_;
  std::atomic<uint64_t> shown_percent_{0};
};

// A sink that shows nothing.
class NoProgress final : public ProgressSink {
 public:
  void begin() override {}
  void bytes(uint64_t, uint64_t, uint64_t, MonoTime) override {}
  void files(uint64_t, uint64_t, uint64_t, MonoTime) override {}
  void step(uint64_t, uint64_t) override {}
};

// The progress of work started ahead of its turn (provisioning fetched while the pack still
// installs), so that the bar keeps showing the stages in order. Such work is given this handle
// in place of the application's: until `release`, the events it sends never reach the page nor
// the shared record (so they cannot hold back the bar of the work whose turn it is); the
// unthrottled ones (stage starts, milestones) and the latest throttled one are kept. `release`,
// called by the job when the work's turn comes, sends what was kept, in order, and from then on
// the work's events go out as they come. Other named events pass straight through. Any thread.
class HeldProgress final : public AppHandle {
 public:
  explicit HeldProgress(AppHandle& app) : app_(app) {}
  void emit(const std::string& event, const json& payload) override { app_.emit(event, payload); }
  bool minimize_main_window() override { return app_.minimize_main_window(); }

  void release();
  // The emitters' hook: true when the event was kept (the work's turn has not come yet).
  bool hold(std::string_view text, uint64_t value, uint64_t max, bool throttled, bool network);
  AppHandle& target() { return app_; }

 private:
  struct Held {
    std::string text;
    uint64_t value = 0;
    uint64_t max = 0;
    bool throttled = false;
    bool network = false;
  };
  AppHandle& app_;
  std::mutex mu_;
  bool released_ = false;   // guarded by mu_
  std::vector<Held> held_;  // guarded by mu_
};

}  // namespace veltrin
