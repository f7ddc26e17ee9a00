#include "install/install_driver.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/launcher_log.h"
#include "core/progress.h"
#include "core/write_back.h"
#include "download/download_file.h"
#include "install/game_files_in_pack.h"
#include "install/pack_fetch.h"
#include "install/pack_files.h"
#include "install/pack_meta.h"
#include "install/pack_root.h"
#include "install/progress_stages.h"

namespace veltrin {
namespace fs = std::filesystem;
namespace {

// An instance with fewer jars than this in "mods" is installed afresh, not updated.
constexpr uint64_t kFreshBelowJars = 10;
// After the pack files and overrides, fewer jars than this mean the archive had no mods.
constexpr uint64_t kMinimumJarsAfterInstall = 5;

Status create_folders(const PackContext& ctx) {
  for (const fs::path* dir : {&ctx.minecraft_dir, &ctx.instance_dir, &ctx.cache_dir}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return file_failure("Не удалось создать папку игры", os_error(ec), *dir);
  }
  return ok_status();
}

// The archive's "icon.png" and "pack.png" go into the instance when they are regular files; a
// copy that fails changes nothing else.
void copy_pack_icons(const fs::path& extraction_root, const fs::path& instance_dir) {
  CopyLeftovers leftovers;
  for (const char* name : {"icon.png", "pack.png"}) {
    std::error_code ec;
    const fs::path source = extraction_root / name;
    if (!fs::is_regular_file(source, ec)) continue;
    (void)copy_file_over(source, instance_dir / name, leftovers);
  }
}

// The pack-file half of the update path (everything between the archive and provisioning).
Status apply_pack(AppHandle& app, const PackContext& ctx, const fs::path& extraction_root) {
  const fs::path mods = ctx.instance_dir / "mods";
  const bool fresh = count_jar_files(mods) < kFreshBelowJars;
  const UpdateRules rules =
      ctx.update_rules ? *ctx.update_rules : update_rules_from_paths(ctx.update_paths, fresh);

  const ProgressStage stage = stages::install_stage(!fresh);
  progress_start_text(stage, app);

  const std::optional<fs::path> pack_root = find_pack_root(extraction_root, 0);
  if (!pack_root) {
    // The next attempt must download the archive again instead of reusing this extraction.
    std::error_code ec;
    fs::remove(ctx.cache_dir / "pack-stamp.txt", ec);
    fs::remove(ctx.cache_dir / "modpack.zip", ec);
    return make_error(no_mods_folder_message(extraction_root));
  }

  StageProgress progress(app, stage);
  if (Status s = apply_pack_files(*pack_root, ctx.instance_dir, rules,
                                  game_owned_folders(*pack_root), progress);
      !s) {
    return s;
  }
  copy_pack_icons(extraction_root, ctx.instance_dir);
  if (Status s = copy_pack_overrides(extraction_root, ctx.instance_dir, rules); !s) return s;

  if (count_jar_files(mods) < kMinimumJarsAfterInstall) {
    return make_error(no_mods_folder_message(extraction_root));
  }
  return ok_status();
}

Status provision(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                 const fs::path& extraction_root, const ProvisioningSteps& steps) {
  if (Status s = install_bundled_game_files(app, ctx.minecraft_dir, extraction_root); !s) {
    return s;
  }
  if (Status s = steps.ensure_java17(app, ctx); !s) return s;
  if (!steps.minecraft_version_ready(ctx)) {
    if (Status s = steps.install_minecraft_version(app, client, ctx); !s) return s;
  }
  if (!steps.forge_version_present(ctx)) {
    const std::optional<fs::path> java = steps.pick_java_for_forge(ctx);
    if (!java) return make_error("Не найдена Java 17. Выбери её в настройках");
    if (Status s = steps.install_forge(app, client, ctx, *java); !s) return s;
  }
  return ok_status();
}

}  // namespace

std::string no_mods_folder_message(const fs::path& extraction_root) {
  return "В архиве нет папки mods. Нашёл: " + list_archive_root_names(extraction_root);
}

Status install_or_update_pack(AppHandle& app, PackContext& ctx, const ProvisioningSteps& steps) {
  // Every file this install writes or keeps is noted here from the start, for the flush below.
  WriteBackSet written;
  auto client = build_http_client();
  if (!client) return client.error();
  if (Status s = create_folders(ctx); !s) return s;

  auto extraction_root = download_and_extract_pack(app, **client, ctx);
  if (!extraction_root) return extraction_root.error();
  read_mmc_pack_components(ctx, *extraction_root);

  const bool current = pack_is_current(ctx.instance_dir, ctx.version, ctx.build);
  if (!current) {
    if (Status s = apply_pack(app, ctx, *extraction_root); !s) return s;
  }
  if (Status s = provision(app, **client, ctx, *extraction_root, steps); !s) return s;

  if (!current) {
    // "pack-meta.json" is what makes the pack ready; the files it vouches for must be on disk
    // before it is, or a power loss could leave a ready pack with files that come back empty.
    // Each file's write-back started when it was complete, so this waits only for the last of
    // the install's own files, never for other programs' data on the same file system. A failed
    // flush is logged and the install goes on: the files are written and verified.
    const MonoTime flush_start = mono_now();
    const size_t flushed = written.paths().size();
    if (Status s = written.flush(); !s) {
      append_launcher_log("сброс файлов сборки на диск не удался: " + s.error().message + ": " +
                          s.error().detail);
    }
    append_launcher_log("сброс на диск: " + std::to_string(flushed) + " файлов за " +
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           mono_now() - flush_start)
                                           .count()) +
                        " мс");
    const PackMeta meta{ctx.version,           ctx.build,        ctx.id, ctx.name,
                        ctx.minecraft_version, ctx.forge_version};
    if (Status meta_written = write_pack_meta(ctx.instance_dir, meta); !meta_written) {
      // The sentence `error_with_context` would make; the play job logs it once, with the detail.
      const Error& e = meta_written.error();
      return make_error("Не удалось записать pack-meta.json: " + describe_io_error(e),
                        (ctx.instance_dir / "pack-meta.json").string() + ": " + e.message);
    }
  }
  emit_progress(app, milestones::kReady, 98, 100);
  return ok_status();
}

}  // namespace veltrin
