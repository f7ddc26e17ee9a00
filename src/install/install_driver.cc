#include "install/install_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "archive/extract.h"
#include "config/pack_meta_file.h"
#include "core/clock.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/launcher_log.h"
#include "core/progress.h"
#include "core/unique_fd.h"
#include "core/write_back.h"
#include "install/game_files_in_pack.h"
#include "install/pack_cache_files.h"
#include "install/pack_current.h"
#include "install/pack_fetch.h"
#include "install/pack_files.h"
#include "install/pack_root.h"

namespace veltrin {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCannotStartInstall = "Не удалось начать установку сборки";
constexpr std::string_view kCalledOff = "Установка сборки прервана";

Status create_folders(const PackContext& ctx) {
  for (const fs::path* dir : {&ctx.game_root, &ctx.instance_dir, &ctx.cache_dir}) {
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

// Makes the mark of unsynced install work durable before the install changes anything: the
// file, its folder and the folder above (which a fresh cache folder is a new name in).
Status mark_durably(const fs::path& mark) {
  if (Status marked = create_mark_durably(mark); !marked) {
    return file_failure(kCannotStartInstall, marked.error(), mark);
  }
  return ok_status();
}

// The pack-file half of the update path (everything between the archive and provisioning).
// `no_record_synced`: the install found no record and has made its absence durable.
Status apply_pack(AppHandle& app, const PackContext& ctx, const fs::path& extraction_root,
                  const InstallStages& stages, bool no_record_synced) {
  const fs::path mods = ctx.instance_dir / "mods";
  const bool fresh = count_jar_files(mods) < kInstalledPackJars;
  const UpdateRules rules =
      ctx.update_rules ? *ctx.update_rules : update_rules_from_paths(ctx.update_paths, fresh);

  const ProgressStage& stage = fresh ? stages.fresh : stages.update;
  progress_start_text(stage, app);

  const std::optional<fs::path> pack_root = find_pack_root(extraction_root, 0);
  if (!pack_root) {
    PackCacheFiles(ctx.cache_dir).forget_archive();
    return make_error(no_mods_folder_message(extraction_root));
  }

  // From the first change to the instance until the new record, the pack is not ready: the old
  // record goes first, for good, so an update cut short is never the old version's pack. When
  // `prepare` found no record and made that durable, nothing is synced here: a folder's sync now,
  // with the extraction's writes in flight, would wait for them.
  const PackMetaFile record(ctx.instance_dir);
  const auto remove_record = [&record, no_record_synced] {
    // A look-up that fails for another reason than a missing file leaves it to the removal,
    // which reports what it meets.
    std::error_code ec;
    const fs::file_status found = fs::symlink_status(record.path(), ec);
    if (no_record_synced && found.type() == fs::file_type::not_found) return ok_status();
    return record.remove_durably();
  };
  StageProgress progress(app, stage);
  if (Status s = apply_pack_files(*pack_root, ctx.instance_dir, rules,
                                  game_owned_folders(*pack_root), progress, remove_record);
      !s) {
    return s;
  }
  copy_pack_icons(extraction_root, ctx.instance_dir);
  if (Status s = copy_pack_overrides(extraction_root, ctx.instance_dir, rules); !s) return s;

  if (count_jar_files(mods) < kPackJars) {
    return make_error(no_mods_folder_message(extraction_root));
  }
  return ok_status();
}

// How the cached extraction may be reused. Every road copies from it: the pack files, and the
// game files the pack ships, which the current road copies too. So it is checked against its
// archive first, unless it is current and ships no game files: then nothing is copied from it.
ExtractionReuse extraction_reuse(const fs::path& cache_dir, bool current) {
  if (!current) return ExtractionReuse::kChecked;
  const fs::path extraction = PackCacheFiles(cache_dir).extraction;
  std::error_code ec;
  if (!fs::is_directory(extraction, ec)) return ExtractionReuse::kAsItStands;  // fetched afresh
  return find_bundled_game_folders(choose_extraction_root(extraction)).empty()
             ? ExtractionReuse::kAsItStands
             : ExtractionReuse::kChecked;
}

// "pack-meta.json" is what makes the pack ready; the files it vouches for must be on disk before
// it is, or a power loss could leave a ready pack with files that come back empty. Each file's
// write-back started when it was complete, so this waits only for the last of the install's own
// files, never for other programs' data on the same file system. A failed flush fails the
// install: a file that could not be synced may be lost.
Status make_durable(WriteBackSet& written) {
  const MonoTime flush_start = mono_now();
  const size_t flushed = written.paths().size();
  const Status flush = written.flush();
  if (flush && flushed == 0) return ok_status();
  append_launcher_log(
      "сброс на диск: " + std::to_string(flushed) + " файлов за " +
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - flush_start).count()) +
      " мс");
  if (!flush) {
    return file_failure("Не удалось сохранить файлы сборки на диск", flush.error(),
                        flush.error().detail);
  }
  return ok_status();
}

}  // namespace

std::string no_mods_folder_message(const fs::path& extraction_root) {
  return "В архиве нет папки mods. Нашёл: " + list_archive_root_names(extraction_root);
}

Status PackInstall::prepare(const PackContext& ctx) {
  if (Status s = create_folders(ctx); !s) return s;
  if (unsynced_mark_) return ok_status();
  const PackCacheFiles files(ctx.cache_dir);
  // The mark goes at the end, durably, after the flush. The archive joins the flush: a power loss
  // after the install must not cost the next one its download.
  leave_out_of_flush(files.unsynced);
  struct stat st;
  if (::lstat(files.unsynced.c_str(), &st) == 0) {
    // An earlier install began and never made its files durable (killed, or failed): what it left
    // and this one keeps as it stands (the Java runtime, the game's files, Forge, the pack's files
    // and their extraction) joins this install's flush. Otherwise every earlier install's files
    // were synced before its mark went, and only what this one writes or keeps is flushed.
    for (const fs::path* root : {&ctx.game_root, &ctx.instance_dir, &ctx.cache_dir}) {
      tree_kept(*root);
    }
  } else if (Status marked = mark_durably(files.unsynced); !marked) {
    return marked;
  }
  unsynced_mark_ = files.unsynced;
  // No record: its absence is made durable now, before the install's writes are in flight, so
  // that the first change to the instance need not sync its folder behind them.
  const PackMetaFile record(ctx.instance_dir);
  if (::lstat(record.path().c_str(), &st) != 0 && errno == ENOENT && record.remove_durably()) {
    no_record_synced_ = true;
  }
  return ok_status();
}

Status PackInstall::apply(AppHandle& app, const HttpClient& client, PackContext& ctx,
                          const std::function<void(const PackContext&)>& versions_read) {
  if (Status s = prepare(ctx); !s) return s;

  // The instance's version, judged before the archive: its "mmc-pack.json" names only the game's
  // versions. An extraction whose files are copied again is checked first.
  const bool current = pack_is_current(ctx.instance_dir, ctx.version, ctx.build);
  auto extraction_root = download_and_extract_pack(app, client, ctx, stages_.fetch,
                                                   extraction_reuse(ctx.cache_dir, current));
  if (!extraction_root) return extraction_root.error();
  read_mmc_pack_components(ctx, *extraction_root);
  if (versions_read) versions_read(ctx);
  // Called off (work beside the install failed first): the instance is left as it stands.
  if (client.stop_requested()) return make_error(std::string(kCalledOff));

  if (!current) {
    if (Status s = apply_pack(app, ctx, *extraction_root, stages_, no_record_synced_); !s) {
      return s;
    }
  }
  // Announced here, in the bar's order, though they are copied later, over the game's files.
  bundled_game_folders_ = find_bundled_game_folders(*extraction_root);
  if (!bundled_game_folders_.empty()) emit_milestone(app, stages_.bundled_found);
  current_ = current;
  return ok_status();
}

Result<bool> PackInstall::add_game_files_from_pack(const PackContext& ctx) {
  if (!current_.has_value()) return false;
  return install_bundled_game_files(bundled_game_folders_, ctx.game_root);
}

Status PackInstall::finish(AppHandle& app, const PackContext& ctx) {
  if (current_.has_value()) {
    // The current path writes no record, but what it provided (Java, the game's files, Forge)
    // completes a ready pack all the same.
    if (Status s = make_durable(written_); !s) return s;
    if (!*current_) {
      const PackMeta meta{ctx.version,           ctx.build,        ctx.id, ctx.name,
                          ctx.minecraft_version, ctx.forge_version};
      if (Status s = PackMetaFile(ctx.instance_dir).write(meta); !s) return s;
    }
    // The record and its folder are on disk (`PackMetaFile::write`); only now does the mark go,
    // and its removal reaches the disk too. A removal or sync that fails leaves the next install
    // walking what this one left: nothing is lost.
    if (unsynced_mark_) {
      remove_quietly(*unsynced_mark_);
      (void)sync_folder(unsynced_mark_->parent_path());
    }
  }
  emit_milestone(app, stages_.ready);
  return ok_status();
}

}  // namespace veltrin
