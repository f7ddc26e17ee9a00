// The stages of the install-and-play job's progress bar and its single milestones: the job owns
// this table and hands each step the stages and milestones it reports under (`install_stages`,
// `provision_stages`); the install driver and the provisioning steps see only those values, and
// the engines they call only a `ProgressSink` (core/progress.h). Constants; any thread.
#pragma once

#include "core/progress.h"
#include "core/progress_milestone.h"
#include "install/install_driver.h"
#include "provision/java_provision.h"
#include "provision/provision_game.h"

namespace veltrin {

namespace stages {
extern const ProgressStage kPackDownload;  // "Загрузка сборки"
extern const ProgressStage kPackCheck;     // "Проверка сборки"
extern const ProgressStage kPackExtract;   // "Распаковка сборки"
extern const ProgressStage kJava;          // "Загрузка Java"
extern const ProgressStage kJavaCheck;     // "Проверка Java"
extern const ProgressStage kJavaUnpack;    // "Распаковка Java"
extern const ProgressStage kMinecraft;     // "Загрузка Minecraft"
extern const ProgressStage kLibraries;     // "Загрузка библиотек"
extern const ProgressStage kAssets;        // "Загрузка ресурсов"
extern const ProgressStage kForge;         // "Загрузка Forge"
// The install stage: "Установка сборки" for a fresh instance, "Обновление сборки" with the
// suffix " (настройки и карты сохраняются)" for an update.
ProgressStage install_stage(bool update);
}  // namespace stages

namespace milestones {
inline constexpr ProgressMilestone kForgeFromPack{"Установка Forge из сборки…", 60};
inline constexpr ProgressMilestone kForgeInstall{"Установка Forge…", 95};
inline constexpr ProgressMilestone kReady{"Готово. Можно играть.", 98};
inline constexpr ProgressMilestone kAgent{"Загрузка authlib-injector…", 99, true};
inline constexpr ProgressMilestone kLaunching{"Запуск игры…", 99};
inline constexpr ProgressMilestone kRunning{"Игра запущена", 99};
}  // namespace milestones

// The values the install driver reports under: the pack archive's three stages, the install
// stage of either kind, "Forge from the pack" and "ready".
InstallStages install_stages();

// The values the Java runtime's provisioning reports under: its download, its check and its
// unpacking.
JavaStages java_stages();

// The values the game's provisioning reports under: its files' three stages, Forge's download
// stage and its installer's milestone.
ProvisionStages provision_stages();

}  // namespace veltrin
