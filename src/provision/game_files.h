// The game's own files below the game root: the version file and client jar of the pack's game
// version ("versions/<V>/"), the libraries that apply on this platform ("libraries/"), the asset
// index ("assets/indexes/<id>.json") and every asset object ("assets/objects/<hh>/<hash>"), all
// named by the version manifest and the documents it leads to.
//
// Names taken from those documents are checked before any path is built from them: the game
// version and the asset index id must each be one plain name segment, library artifact paths
// pass the relative-path rule (and are used in its normalised form), and asset hashes must be 40
// lower-case hex digits. A document that breaks this is refused with a sentence naming the
// document and what it named (a game version that is no plain name reads as "Версия Minecraft не
// найдена") and nothing is written from it, so every file lands inside the game root. Asset names
// that share one hash make one download of one verified file.
//
// `install_minecraft_version` runs on the install job's thread and blocks it (batches start their
// own workers); the readers may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/pack_context.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "core/progress.h"
#include "core/result.h"
#include "download/batch.h"
#include "net/http_client.h"
#include "provision/version_document.h"

namespace veltrin {

// What the game's documents may weigh. Real ones: the version manifest about 150 KB (it grows by
// some 10 KB a year), a version document about 30 KB, an asset index about 400 KB; each cap
// leaves them tens of times that, and with the reader's bound on values (`kMaxJsonValues`)
// reading any of them takes well under 256 MiB. A longer reply, an asset index declaring a larger
// size, or a document with more values is refused with the too-large sentence of its host
// ("Сервер … прислал ответ больше ожидаемого. …"), before the request when the size is declared.
inline constexpr uint64_t kVersionManifestMaxBytes = 8u << 20;
inline constexpr uint64_t kVersionDocumentMaxBytes = 4u << 20;
inline constexpr uint64_t kAssetIndexMaxBytes = 16u << 20;

// The size a document lists for one file (`value`: the listed value, null when absent), by one
// rule for every document: a whole number of bytes, else none. Where the document gives the
// file's digest (`digest`, a SHA-1 as `checked_digest` judges it: blank is none), a listed 0 is
// no size either: the digest decides what the file is.
std::optional<uint64_t> listed_file_size(const json* value,
                                         const std::optional<std::string>& digest);

// Both versions/<V>/<V>.json and versions/<V>/<V>.jar are regular files, and the version file
// reads as the version document of V (`version_document_is`: an emptied or foreign one is no
// version file).
bool version_files_present(const PackContext& ctx);

// The version file names an asset index (a plain id) holding at least 100 objects, each with a
// valid hash whose object file is present. Presence only: no digests, no jar, no libraries.
bool minecraft_version_complete(const PackContext& ctx);

// The client jar and every library the version file lists (those that apply on this platform)
// are regular files (links followed) of the sizes it lists, when it lists one. The file's list is
// read again only when the file changed (`StampedReads`), so a call costs a stat per file. False
// when the version file is no version document of V or names a path or address it may not.
bool version_jar_and_libraries_present(const PackContext& ctx);

// All three of the above: the game's files need no provisioning.
bool game_files_ready(const PackContext& ctx);

// Whether the game's files the last install put in place are whole as `check` judges them,
// fetching nothing: `game_files_ready` for `FileCheck::kPresence`; for `FileCheck::kContent` the
// version file reads as V's and the client jar, the libraries, the asset index and the asset
// objects it leads to have their listed SHA-1s (checked as a batch checks files in place). False
// once `stop` is requested.
bool game_files_whole(const PackContext& ctx, FileCheck check, const std::stop_token& stop = {});

// The asset object of one "objects" entry: its file below <game root>/assets/objects, fetched
// from the resources host with the hash as the expected SHA-1. None when the value is not an
// object with a text "hash" (such an entry is skipped); an error when the hash is not 40
// lower-case hex digits.
Result<std::optional<DownloadJob>> asset_object_job(const json& value,
                                                    const std::filesystem::path& game_root);

// The jobs of an index's "objects", in name order, one per distinct hash. Each entry is let go as
// its job is made, so a large index and its jobs are not held whole at once.
Result<std::vector<DownloadJob>> collect_asset_jobs(json objects,
                                                    const std::filesystem::path& game_root);

// The stages of the progress bar the game's files report under; the job fills them in.
struct GameFileStages {
  ProgressStage minecraft;  // the version file and the client jar ("Загрузка Minecraft")
  ProgressStage libraries;  // "Загрузка библиотек"
  ProgressStage assets;     // the asset index and objects ("Загрузка ресурсов")
};

// Provides the version file (rewritten every run), the client jar, the libraries and the assets
// under `stages`; files whose SHA-1 already matches are kept. The error is the player's text.
// Every download, the batches' included, runs under `client`'s stop (`HttpClientOptions::stop`).
Status install_minecraft_version(AppHandle& app, const HttpClient& client, const PackContext& ctx,
                                 const GameFileStages& stages);

}  // namespace veltrin
