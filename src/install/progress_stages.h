// The stages of the install-and-play job's progress bar and its single milestones. The install
// driver and the provisioning steps report through these; the engines they call only see a
// `ProgressSink` (core/progress.h). Constants; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/progress.h"

namespace veltrin {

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

// A single step of the bar: its text, sent once at a fixed value (of 100) with `emit_milestone`.
struct ProgressMilestone {
  std::string_view text;
  uint64_t value;
};

namespace milestones {
inline constexpr ProgressMilestone kForgeFromPack{"Установка Forge из сборки…", 60};
inline constexpr ProgressMilestone kForgeInstall{"Установка Forge…", 95};
inline constexpr ProgressMilestone kReady{"Готово. Можно играть.", 98};
inline constexpr ProgressMilestone kAgent{"Загрузка authlib-injector…", 99};
inline constexpr ProgressMilestone kLaunching{"Запуск игры…", 99};
inline constexpr ProgressMilestone kRunning{"Игра запущена", 99};
}  // namespace milestones

// Sends `milestone` with `emit_progress` (never throttled away).
void emit_milestone(AppHandle& app, const ProgressMilestone& milestone);

}  // namespace veltrin
