// Reading a mod jar's loader metadata: the first usable file among a list of candidate names,
// looked up by exact name through the jar's central directory. Tells a jar without usable
// metadata (no archive, no candidate, a damaged or non-UTF-8 candidate) from a jar that could not
// be read for a passing reason (too many open files, a read error), which is worth reading again
// later. Any thread; no shared state.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace veltrin {

struct JarMetadata {
  enum Outcome {
    kFound,      // `entry_name` and its UTF-8 `text` are set
    kNone,       // the jar has no usable metadata file
    kIoFailure,  // the jar could not be read; it may read fine next time
  };
  Outcome outcome = kNone;
  std::string entry_name;
  std::string text;
};

// Candidates are tried in order; the first one present, readable whole with a correct CRC-32 and
// valid UTF-8 wins. Metadata files larger than 4 MiB count as unreadable.
JarMetadata read_jar_metadata(const std::filesystem::path& jar,
                              std::span<const std::string_view> candidates);

}  // namespace veltrin
