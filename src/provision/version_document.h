// Files an install put in place, as the steps judge them: by presence and size (a play) or by
// content (a repair); version documents judged by their id: the Forge version id that names a
// pack's launch profile, and whether a version file reads as the version it should be. The
// judgement of a file is remembered while the file stays the same (`StampedReads`), so the state
// answer, which judges every pack, reads each document only after it changed.
//
// Any thread: each table keeps its entries under a lock of its own.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace veltrin {

// How a provisioning step judges the files an earlier install put in place before it counts its
// work as done: by their presence and size (fast: every play), or by their content against the
// digests their documents list (a repair, which fetches or rebuilds what differs).
enum class FileCheck { kPresence, kContent };

// "<M>-forge-<F>", for example "1.20.1-forge-47.4.13".
std::string forge_version_id(std::string_view minecraft_version, std::string_view forge_version);

// A file as `stat` sees it (links followed): its device, inode, size and modification time
// (seconds, nanoseconds), which change when its content is replaced or rewritten.
using FileStamp = std::tuple<dev_t, ino_t, off_t, time_t, long>;
// None when `file` is no regular file.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& file);

// Values read from files, by path, each kept while its file keeps its stamp.
template <typename T>
class StampedReads {
 public:
  // `read(file)` when the file changed since the value kept for it (or none is kept); `absent`
  // when it is no regular file.
  template <typename Read>
  T get(const std::filesystem::path& file, const Read& read, const T& absent) {
    const std::optional<FileStamp> stamp = regular_file_stamp(file);
    if (!stamp) return absent;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = known_.find(file.native());
      if (it != known_.end() && it->second.first == *stamp) return it->second.second;
    }
    T value = read(file);
    std::lock_guard<std::mutex> lock(mu_);
    known_.insert_or_assign(file.native(), std::pair<FileStamp, T>(*stamp, value));
    return value;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<FileStamp, T>> known_;  // guarded by mu_
};

// `file` reads as a JSON object whose "id" is the text `id` (an empty, cut or foreign document
// does not).
bool version_document_is(const std::filesystem::path& file, std::string_view id);

}  // namespace veltrin
