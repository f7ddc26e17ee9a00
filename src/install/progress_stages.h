// The stages of the install-and-play job's progress bar and its single milestones. The install
// driver and the provisioning steps report through these; the engines they call only see a
// `ProgressSink` (core/progress.h). Constants; any thread.
#pragma once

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

// Milestone texts sent with `emit_progress` at the value beside them.
namespace milestones {
inline constexpr std::string_view kForgeFromPack = "Установка Forge из сборки…";  // 60
inline constexpr std::string_view kForgeInstall = "Установка Forge…";             // 95
inline constexpr std::string_view kReady = "Готово. Можно играть.";               // 98
inline constexpr std::string_view kAgent = "Загрузка authlib-injector…";          // 99
inline constexpr std::string_view kLaunching = "Запуск игры…";                    // 99
inline constexpr std::string_view kRunning = "Игра запущена";                     // 99
}  // namespace milestones

}  // namespace veltrin
