// ZIP archives built in memory for fixtures (the offline world's natives jar, the demo pack and
// its mod jars): stored (uncompressed) entries in the order given, each with its CRC-32, UTF-8
// names and one fixed time stamp (1980-01-01 00:00), so the same entries give the same bytes on
// every run. A name ending in "/" is a folder entry. Plain functions; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace veltrin::testing {

std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace veltrin::testing
