// The single-file download engine: one large file (pack archive, Java runtime, client jar, Forge
// installer) from an address into a destination path, reporting to one progress sink.
//
// A one-byte probe decides the road: a ranged reply naming a total above 8 MiB is fetched as 6
// (up to 512 MiB) or 8 byte ranges by parallel workers, each into a numbered part file, which are
// then joined; anything else is fetched in one stream. Every stream goes to the destination's
// "part" file first and reaches the destination only by rename. Part files of a failed parallel
// attempt are reused by the next one only for the same address, total and expected digest, and
// go once the file is whole, the one-stream fallback's included. Once the size is known (the
// caller's, or the server's announcement) and before the first byte is written, it must fit in
// the free space with a margin of 64 MiB (twice over for ranges: the parts and the joined file);
// a body whose size nobody states is written only while the next 4 MiB fit above that margin, and
// stops with the same sentence when they do not. A download that meets a full disk (or finds no
// room) removes what it wrote, part files and their key included, and ends: no range is tried
// again and no single stream follows. Without a size, a server announcing more than the caller's
// cap (`FileFetch::max_size`) is refused as too large before the request for the bytes.
// Part files and the key are made afresh (`create_scratch_file`): a link planted at one of their
// names is removed, never written through.
//
// All calls block the calling thread; the parallel path starts its workers and joins them all
// before it returns. The install client may be shared by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/progress.h"
#include "core/result.h"
#include "net/http_client.h"
#include "net/install_client.h"

namespace veltrin {

// `expected_size`: none when unknown (0 is a size). `expected_digest` (optional, any form) only
// keys the reuse of part files; the engine never checks a digest itself: callers check sizes and
// digests, most through `download_verified` (download/download_verified.h). A caller that does may
// pass `sha256_out`: it then receives the SHA-256 (lower-case hex) of the file this call put into
// place, taken from the bytes as they were written or joined, so the file need not be read again;
// it is none when the file was already in place or no digest could be taken (a range whose bytes
// were read by an attempt that did not complete it), and the caller then hashes the file on disk.
Status download_file(const HttpClient& client, std::string_view address,
                     const std::filesystem::path& dest, ProgressSink& progress,
                     std::optional<uint64_t> expected_size, std::string_view expected_digest = {},
                     std::optional<std::string>* sha256_out = nullptr);

}  // namespace veltrin
