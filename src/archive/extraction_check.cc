/*
 * Compares a folder on disk with a ZIP's directory, cheapest checks first. declared_files turns
 * the directory into a map from safe relative path to size and CRC-32; a walk of the folder then
 * checks kind, name and size against it and queues the files to read. Last, the calling thread and
 * a few helpers drain that queue through crc32_of_file. The queue is complete before a helper
 * starts and is not changed afterwards, so the threads coordinate through just an atomic index and
 * a flag.
 */
#include "archive/extraction_check.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/extract.h"
#include "archive/zip_reader.h"
#include "core/file_io.h"
#include "core/unique_fd.h"
#include "core/worker_group.h"

namespace veltrin {
namespace fs = std::filesystem;
namespace {

constexpr size_t kCheckThreads = 8;
constexpr size_t kCheckBuffer = size_t{1} << 20;

struct DeclaredFile {
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

// The files the extraction of `zip` writes, by their safe relative names; none when names collide.
std::optional<std::map<std::string, DeclaredFile>> declared_files(const ZipReader& zip) {
  std::map<std::string, DeclaredFile> files;
  std::unordered_set<std::string> folders;  // named, and above every entry
  for (size_t i = 0; i < zip.entry_count(); ++i) {
    const ZipEntry& e = zip.entry(i);
    const EntryPlan plan = plan_entry(e.name, e.is_dir);
    if (!plan.rel) continue;
    add_parent_folders(*plan.rel, folders);
    if (plan.dir) {
      folders.insert(*plan.rel);
    } else if (!files.emplace(*plan.rel, DeclaredFile{e.uncompressed_size, e.crc32}).second) {
      return std::nullopt;
    }
  }
  // Needs the full folder set, since an entry "a/b" may come after a file "a" and turn that name
  // into a folder.
  for (const auto& [rel, declared] : files) {
    if (folders.count(rel) != 0) return std::nullopt;
  }
  return files;
}

// The CRC-32 of the whole file at `path`, read through `buf`; none when it cannot be read.
std::optional<uint32_t> crc32_of_file(const fs::path& path, std::vector<char>& buf) {
  // O_NOFOLLOW makes the open fail if the file was swapped for a link after the walk.
  Result<UniqueFd> fd = open_fd(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  uLong crc = ::crc32_z(0L, Z_NULL, 0);
  for (;;) {
    const ssize_t n = read_some(fd->get(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) return static_cast<uint32_t>(crc);
    crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<z_size_t>(n));
  }
}

}  // namespace

bool extraction_matches_archive(const fs::path& archive, const fs::path& extract_dir) {
  Result<ZipReader> zip = ZipReader::open(archive);
  if (!zip) return false;
  const std::optional<std::map<std::string, DeclaredFile>> declared = declared_files(*zip);
  if (!declared) return false;

  // Every file there is one the archive declares, of its size.
  std::vector<std::pair<fs::path, uint32_t>> to_read;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(extract_dir, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    // Does not follow links, so a link fails the regular-file test below even when its target is a
    // good file.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) return false;
    const auto found = declared->find(it->path().lexically_relative(extract_dir).generic_string());
    if (found == declared->end() || it->file_size(ec) != found->second.size || ec) return false;
    to_read.emplace_back(it->path(), found->second.crc32);
  }
  // An iterator that fails becomes the end iterator, so its error shows up here. Paths on disk are
  // distinct and each was found in the map, so equal counts mean no declared file is absent.
  if (ec || to_read.size() != declared->size()) return false;

  // And of its content.
  std::atomic<size_t> next{0};
  std::atomic<bool> all_match{true};
  auto work = [&] {
    std::vector<char> buf(kCheckBuffer);
    for (size_t i = next++; i < to_read.size() && all_match.load(); i = next++) {
      // An unreadable file gives an empty optional, which never equals a CRC, so it counts as a
      // mismatch.
      if (crc32_of_file(to_read[i].first, buf) != to_read[i].second) all_match.store(false);
    }
  };
  WorkerGroup pool("проверку распакованных файлов");
  // Counts the calling thread: 40 files give 5, so 4 are started; below 16 files none are.
  const size_t helpers = std::min(kCheckThreads, to_read.size() / 8);
  for (size_t i = 1; i < helpers; ++i) {
    // A helper that fails to start costs speed, not coverage, because the caller's own work()
    // takes whatever indexes remain.
    if (!pool.start(work)) break;
  }
  work();
  // The helpers use this function's locals by reference, so they must finish before it returns.
  pool.join();
  return all_match.load();
}

}  // namespace veltrin
