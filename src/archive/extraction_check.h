// Whether an extraction on disk still holds exactly what its ZIP archive put there: every file
// entry (its name made safe as the extraction makes it) stands as a regular file of the size and
// CRC-32 the archive's central directory declares, and nothing else but folders is there. The
// archive's entry data is not read, only its directory; the extracted files are read whole, by up
// to 8 threads. An extraction that may have been cut short or damaged (a power loss before its
// files reached the disk, a player's edit) is caught here before it is copied again.
//
// A RAR archive, an archive that cannot be read, an extraction holding a link, and a ZIP whose
// names collide (the same file twice, or a file where another entry needs a folder) are never
// vouched for: the caller extracts afresh. Blocks the calling thread; any thread.
#pragma once

#include <filesystem>

namespace veltrin {

bool extraction_matches_archive(const std::filesystem::path& archive,
                                const std::filesystem::path& extract_dir);

}  // namespace veltrin
