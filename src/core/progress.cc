#include "core/progress.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "core/shared_state.h"

namespace veltrin {

namespace {

constexpr auto kThrottleInterval = std::chrono::milliseconds(200);
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kLongTemplateFrom = 20 * kMiB;

void send(AppHandle& app, std::string_view text, uint64_t value, uint64_t max, bool network) {
  json payload = {{"text", std::string(text)}, {"value", value}, {"max", max}};
  if (network) payload["network"] = true;
  try {
    app.emit("launcher-progress", payload);
  } catch (...) {
    // No window or a closed page: the event is lost, the record stands.
  }
}

uint64_t stage_value(const ProgressStage& stage, uint64_t p) {
  return stage.base + stage.span * p / 100;
}

std::string format_fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The work's events while a `HeldProgress` keeps them; otherwise the handle they go to.
HeldProgress* holder_of(AppHandle& app) { return dynamic_cast<HeldProgress*>(&app); }

}  // namespace

// The event is sent inside the progress lock, so two events never interleave.
void emit_progress(AppHandle& app_or_held, std::string_view text, uint64_t value, uint64_t max,
                   bool network) {
  HeldProgress* held = holder_of(app_or_held);
  if (held && held->hold(text, value, max, false, network)) return;
  AppHandle& app = held ? held->target() : app_or_held;
  const bool recorded = with_progress_throttle([&](ProgressThrottle& t) {
    t.last_value = value;
    t.last_emit = mono_now();
    send(app, text, value, max, network);
  });
  if (!recorded) send(app, text, value, max, network);  // a poisoned lock: send without recording
}

namespace {

// `completes`: the event reports the end of its work (done reached the total). It is sent even
// inside the 200 ms window when it moves the bar, so a stage never stays on a figure it has
// passed: a stage that finishes within 200 ms of its start would otherwise show "· 0%" until the
// next stage starts, however long the work after it (a check, an unpacking) takes. Work reaches
// its total once, so this adds at most one event per stage.
void emit_throttled(AppHandle& app_or_held, std::string_view text, uint64_t value, bool completes,
                    bool network = false) {
  HeldProgress* held = holder_of(app_or_held);
  if (held && held->hold(text, value, 100, true, network)) return;
  AppHandle& app = held ? held->target() : app_or_held;
  with_progress_throttle([&](ProgressThrottle& t) {
    const MonoTime now = mono_now();
    // A clock reading earlier than the last emission also drops the event.
    const bool early = t.last_emit && now - *t.last_emit < kThrottleInterval;
    if (early && !(completes && value > t.last_value)) return;
    uint64_t v = std::max(value, t.last_value);
    if (v == 0) v = 1;
    t.last_value = v;
    t.last_emit = now;
    send(app, text, v, 100, network);
  });
}

}  // namespace

void emit_progress_throttled(AppHandle& app, std::string_view text, uint64_t value) {
  emit_throttled(app, text, value, false);
}

void progress_start_text(const ProgressStage& stage, AppHandle& app) {
  emit_progress(app, stage.label + " · 0%" + stage.suffix, std::max<uint64_t>(stage.base, 1), 100,
                stage.network);
}

uint64_t progress_percent(uint64_t done, uint64_t total) {
  if (total == 0) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t scaled = done > kMax / 100 ? kMax : done * 100;
  return std::min<uint64_t>(scaled / total, 100);
}

void progress_stage_step(const ProgressStage& stage, AppHandle& app, uint64_t done,
                         uint64_t total) {
  const uint64_t p = progress_percent(done, total);
  emit_throttled(app, stage.label + " · " + std::to_string(p) + "%" + stage.suffix,
                 total == 0 ? stage.base : stage_value(stage, p), total != 0 && p == 100);
}

namespace {

// The line of one file's download with `speed` as its speed.
void emit_download_line(const ProgressStage& stage, AppHandle& app, uint64_t done, uint64_t total,
                        const std::string& speed) {
  if (total == 0) {
    emit_throttled(app,
                   stage.label + " · " + format_fixed(double(done) / kMiB, 0) + " МБ · " + speed,
                   stage.base, false, stage.network);
    return;
  }
  const uint64_t p = progress_percent(done, total);
  std::string text = stage.label + " · " + std::to_string(p) + "%";
  if (total >= kLongTemplateFrom) {
    text += " · " + format_fixed(double(std::min(done, total)) / kMiB, 0) + " / " +
            format_fixed(double(total) / kMiB, 0) + " МБ";
  }
  text += " · " + speed;
  emit_throttled(app, text, stage_value(stage, p), p == 100, stage.network && p < 100);
}

}  // namespace

void progress_update_text(const ProgressStage& stage, AppHandle& app, uint64_t done, uint64_t total,
                          uint64_t transferred, MonoTime started) {
  emit_download_line(stage, app, done, total, format_download_speed(transferred, started));
}

bool StageProgress::onward(uint64_t done, uint64_t total) {
  if (total == 0) return true;  // no percentage to compare: the line counts bytes
  const uint64_t p = progress_percent(done, total);
  uint64_t shown = shown_percent_.load();
  while (p > shown && !shown_percent_.compare_exchange_weak(shown, p)) {
  }
  return p >= shown;
}

void StageProgress::begin() {
  if (shown_percent_.load() == 0) progress_start_text(stage_, app_);
}

// Bytes arrive again below the figure shown (a range fetched anew, a stream started afresh): the
// line keeps its figure and says that it is catching up, at the speed the bytes come, so that a
// download that runs is never taken for one that waits for its server.
void StageProgress::catch_up(const std::string& speed) {
  const uint64_t p = shown_percent_.load();
  emit_throttled(
      app_,
      stage_.label + " · " + std::to_string(p) + "% · " + std::string(kCatchUpWord) + " · " + speed,
      stage_value(stage_, p), false, stage_.network && p < 100);
}

void StageProgress::bytes(uint64_t done, uint64_t total, uint64_t transferred, MonoTime started) {
  const std::string speed = speed_.text(transferred, started);
  if (onward(done, total)) {
    emit_download_line(stage_, app_, done, total, speed);
  } else {
    catch_up(speed);
  }
}

void StageProgress::files(uint64_t done, uint64_t total, uint64_t transferred, MonoTime started) {
  const std::string speed = speed_.text(transferred, started);
  if (!onward(done, total)) {
    catch_up(speed);
    return;
  }
  const uint64_t p = progress_percent(done, total);
  emit_throttled(app_, stage_.label + " · " + std::to_string(p) + "% · " + speed,
                 stage_value(stage_, p), total != 0 && p == 100, stage_.network && p < 100);
}

void StageProgress::step(uint64_t done, uint64_t total) {
  if (onward(done, total)) progress_stage_step(stage_, app_, done, total);
}

bool HeldProgress::hold(std::string_view text, uint64_t value, uint64_t max, bool throttled,
                        bool network) {
  std::lock_guard<std::mutex> lock(mu_);
  if (released_) return false;
  // Only the latest of a run of throttled updates is worth showing later.
  if (throttled && !held_.empty() && held_.back().throttled) held_.pop_back();
  held_.push_back(Held{std::string(text), value, max, throttled, network});
  return true;
}

void HeldProgress::release() {
  // Sent under the lock: an event the work sends meanwhile waits, and goes out after these.
  std::lock_guard<std::mutex> lock(mu_);
  if (released_) return;
  for (const Held& h : held_) emit_progress(app_, h.text, h.value, h.max, h.network);
  held_.clear();
  released_ = true;
}

std::string RecentSpeed::text(uint64_t moved, MonoTime started) {
  // Reports closer together than this add no sample: a handful covers the window.
  constexpr auto kSampleSpacing = std::chrono::milliseconds(500);
  const MonoTime now = mono_now();
  std::lock_guard<std::mutex> lock(mu_);
  if (samples_.empty() || started != started_ || moved < samples_.front().second) {
    started_ = started;
    samples_.assign({{started, 0}});
  }
  // The base is the newest sample at least a window old; those before it are no longer needed.
  while (samples_.size() > 1 && now - samples_[1].first >= kSpeedWindow) samples_.pop_front();
  const auto [since, base] = samples_.front();
  // Workers' reports may arrive a little out of order: a count below the newest is no sample.
  if (now - samples_.back().first >= kSampleSpacing && moved >= samples_.back().second) {
    samples_.emplace_back(now, moved);
  }
  return format_download_speed(moved - base, since);
}

std::string format_download_speed(uint64_t amount, MonoTime started) {
  const MonoTime now = mono_now();
  double seconds = now < started ? 0.0 : std::chrono::duration<double>(now - started).count();
  if (seconds < 0.5) seconds = 0.5;
  const double rate = double(amount) / seconds;
  if (rate >= double(kMiB)) return format_fixed(rate / kMiB, 1) + " МБ/с";
  if (rate >= 1024.0) return format_fixed(rate / 1024.0, 0) + " КБ/с";
  return format_fixed(rate, 0) + " Б/с";
}

}  // namespace veltrin
