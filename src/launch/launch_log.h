// The game's output in "launcher-launch.log", kept within a bound: the game writes into a pipe and
// a background job ("launch log", core/background_jobs.h) copies what arrives into the log until
// the game and everything it started have closed the pipe. The log keeps the first half of its
// bound as written and then the newest output; once output has been left out between the two, a
// line there says how many bytes, so the exit report still points at a useful log however long
// the game prints.
//
// `game_output` runs on the play thread; `keep_bounded_output` on the job's thread (or a test's).
#pragma once

#include <cstdint>

#include "core/unique_fd.h"

namespace veltrin {

// What one launch's output may take on disk.
inline constexpr uint64_t kLaunchLogMaxBytes = uint64_t{64} << 20;

// Copies everything read from `in` until its end into `log` (an empty file open for reading and
// writing: the newest output is moved up within it),
// keeping at most `max_bytes` (at least 4 KiB) in it: the first half as it came, then the newest
// bytes, and once something was left out, the line "[лаунчер: здесь пропущено N байт вывода
// игры]" between them (N padded to a fixed width, so the line keeps its length as N grows). A log
// that can no longer be written is given up while `in` is still read to its end, so the writer
// never blocks on it. Memory: one buffer of 64 KiB.
void keep_bounded_output(int in, int log, uint64_t max_bytes);

// The descriptor the game's standard output and error go to: the write end of a pipe whose other
// end a background job copies into `log` as `keep_bounded_output` does. When no pipe or job can be
// made (logged), `log` itself, written without a bound.
UniqueFd game_output(UniqueFd log, uint64_t max_bytes);

}  // namespace veltrin
