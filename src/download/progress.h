// Progress events for the front end's one progress line ("launcher-progress") and the stages
// that divide its 0..100 bar.
//
// Two emitters share one process-wide record (last value, last time) under one lock that is also
// held while the event is sent, so events never interleave: `emit_progress` for stage starts,
// milestones and failures (never dropped), `emit_progress_throttled` for the stream of updates
// from downloads and checks (at most one per 200 ms across all threads, values never going back).
// Every function here may be called from any thread; none fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "download/timing.h"

namespace veltrin {

// One slice of the bar: work inside it maps its percentage p onto base + span * p / 100.
struct ProgressStage {
  std::string label;
  std::string suffix;
  uint64_t base = 0;
  uint64_t span = 0;
};

namespace stages {
extern const ProgressStage kPackDownload;  // "Загрузка сборки"
extern const ProgressStage kPackCheck;     // "Проверка сборки"
extern const ProgressStage kPackExtract;   // "Распаковка сборки"
extern const ProgressStage kJava;          // "Загрузка Java"
extern const ProgressStage kMinecraft;     // "Загрузка Minecraft"
extern const ProgressStage kLibraries;     // "Загрузка библиотек"
extern const ProgressStage kAssets;        // "Загрузка ресурсов"
extern const ProgressStage kForge;         // "Загрузка Forge"
// The install stage: "Установка сборки" for a fresh instance, "Обновление сборки" with the
// suffix " (настройки и карты сохраняются)" for an update.
ProgressStage install_stage(bool update);
}  // namespace stages

// Milestone texts sent with `emit_progress` at the value beside them.
namespace milestones {
inline constexpr std::string_view kForgeFromPack = "Установка Forge из сборки…";  // 60
inline constexpr std::string_view kForgeInstall = "Установка Forge…";             // 95
inline constexpr std::string_view kReady = "Готово. Можно играть.";               // 98
inline constexpr std::string_view kAgent = "Загрузка authlib-injector…";          // 99
inline constexpr std::string_view kLaunching = "Запуск игры…";                    // 99
inline constexpr std::string_view kRunning = "Игра запущена";                     // 99
}  // namespace milestones

void emit_progress(AppHandle& app, std::string_view text, uint64_t value, uint64_t max);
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

// min(done * 100 / total, 100) with done * 100 saturating; 0 when total is 0.
uint64_t progress_percent(uint64_t done, uint64_t total);

}  // namespace veltrin
