// The pack archive in the shared cache folder: `download_and_extract_pack` makes sure the cache
// holds a complete extraction of the pack's archive and returns its extraction root.
//
// Cache files (install/pack_cache_files.h): the archive, its extraction and the stamp
// (url|version|build|5 of the last complete extraction). A matching stamp beside an existing
// extraction is reused without any request; when its files are to be copied into an instance
// again (`ExtractionReuse::kChecked`), only while every extracted file still matches the size and
// CRC-32 its archive declares (archive/extraction_check.h): the stamp is written right after the
// extraction, before its files reach the disk, and an install killed then, followed by a power
// loss or a player's edit, must not copy a damaged file. Otherwise the stamp, the old extraction
// and the old archive go (the stamp first, so an interrupted clean-up never leaves a stamp beside a
// partial tree), the archive is downloaded (cloud-drive share links rewritten to the drive's direct
// download), its size and SHA-256 are checked when the pack gives them (the archive is deleted
// when a check fails), and it is extracted (archive/extract.h), the stamp written last. A SHA-256
// the pack gives that is not 64 hex digits (blank counts as none) fails with the malformed-digest
// sentence before anything is removed or fetched.
//
// The client of a cloud-drive download shares `client`'s stop.
//
// Runs on the play thread of an install job, which keeps other jobs off the cache folder; blocks
// until done and sends progress events through `app`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/pack_context.h"
#include "core/app_handle.h"
#include "core/progress.h"
#include "core/result.h"
#include "net/http_client.h"

namespace veltrin {

// The stages of the progress bar the archive's steps report under; the job fills them in.
struct PackFetchStages {
  ProgressStage download;  // the archive's transfer
  ProgressStage check;     // its size and SHA-256
  ProgressStage extract;
};

// How a matching extraction is reused: as it stands, or after it is checked against its archive.
enum class ExtractionReuse { kAsItStands, kChecked };

// Returns the extraction root, or the one text the install driver reports.
Result<std::filesystem::path> download_and_extract_pack(
    AppHandle& app, const HttpClient& client, const PackContext& ctx, const PackFetchStages& stages,
    ExtractionReuse reuse = ExtractionReuse::kAsItStands);

// "{url}|{version}|{build}|5".
std::string pack_stamp_text(const PackContext& ctx);

// Where a pack link is downloaded from: the link itself, or for a cloud-drive link (or an empty
// one) the drive's direct-download address of the file it names.
struct PackAddress {
  std::string address;
  bool drive = false;  // downloaded with a client of its own
};
PackAddress pack_download_address(std::string_view url);

}  // namespace veltrin
