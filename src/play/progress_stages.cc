/*
 * Lays out the job's progress bar as consecutive percentage ranges and packs them into the value
 * structs that the install driver, Java and game provisioning report under.
 */
#include "play/progress_stages.h"

namespace veltrin::stages {

// The two numbers are a stage's start and width, and a stage must not start before the previous
// one ends: 1 + 29 = 30 starts the check, 30 + 3 = 33 the unpacking.
const ProgressStage kPackDownload{"Загрузка сборки", "", 1, 29, true};
const ProgressStage kPackCheck{"Проверка сборки", "", 30, 3};
const ProgressStage kPackExtract{"Распаковка сборки", "", 33, 12};
const ProgressStage kJava{"Загрузка Java", "", 62, 8, true};
// Work on the machine once the download is whole; the bar stands at the download's end.
const ProgressStage kJavaCheck{"Проверка Java", "", 70, 0};
const ProgressStage kJavaUnpack{"Распаковка Java", "", 70, 0};
const ProgressStage kMinecraft{"Загрузка Minecraft", "", 70, 3, true};
const ProgressStage kLibraries{"Загрузка библиотек", "", 73, 5, true};
const ProgressStage kAssets{"Загрузка ресурсов", "", 78, 11, true};
// Ends at 90 + 4 = 94, just below the installer's milestone at 95.
const ProgressStage kForge{"Загрузка Forge", "", 90, 4, true};

// Both kinds cover 45 to 60, so only the text differs and `kForgeFromPack` at 60 follows either.
ProgressStage install_stage(bool update) {
  if (update) return {"Обновление сборки", " (настройки и карты сохраняются)", 45, 15};
  return {"Установка сборки", "", 45, 15};
}

}  // namespace veltrin::stages

namespace veltrin {

InstallStages install_stages() {
  return InstallStages{
      .fetch = {.download = stages::kPackDownload,
                .check = stages::kPackCheck,
                .extract = stages::kPackExtract},
      .fresh = stages::install_stage(false),
      .update = stages::install_stage(true),
      .bundled_found = milestones::kForgeFromPack,
      .ready = milestones::kReady,
  };
}

JavaStages java_stages() {
  return JavaStages{
      .download = stages::kJava, .check = stages::kJavaCheck, .unpack = stages::kJavaUnpack};
}

// The caller must keep the result alive while game files are fetched ahead, because that thread
// holds `game_files` by reference.
ProvisionStages provision_stages() {
  return ProvisionStages{
      .game_files = {.minecraft = stages::kMinecraft,
                     .libraries = stages::kLibraries,
                     .assets = stages::kAssets},
      .forge = {.download = stages::kForge, .installer = milestones::kForgeInstall},
  };
}

}  // namespace veltrin
