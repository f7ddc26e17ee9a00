#include "launch/launch_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/background_jobs.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/launcher_log.h"

namespace veltrin {
namespace {

constexpr size_t kBufferBytes = size_t{64} << 10;
constexpr uint64_t kSmallestBound = 4096;

// The line between the head and the newest output; the count right-aligned in 20 places.
std::string left_out_line(uint64_t bytes) {
  char count[24];
  std::snprintf(count, sizeof count, "%20llu", static_cast<unsigned long long>(bytes));
  return std::string("\n[лаунчер: здесь пропущено ") + count + " байт вывода игры]\n";
}

// The log as `keep_bounded_output` keeps it: [0, head_) as written; past it the newest output,
// after the left-out line once something was dropped.
class BoundedLog {
 public:
  BoundedLog(int fd, uint64_t max_bytes)
      : fd_(fd), max_(std::max(max_bytes, kSmallestBound)), head_(max_ / 2) {}

  void append(const char* p, size_t n) {
    while (n > 0 && !broken_) {
      if (end_ >= max_) drop_oldest();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, max_ - end_));
      put(end_, p, take);
      end_ += take;
      p += take;
      n -= take;
    }
  }

 private:
  void put(uint64_t at, const char* p, size_t n) {
    for (size_t done = 0; done < n && !broken_;) {
      const ssize_t w = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(at + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) broken_ = true;  // the disk is full or gone: the log stays as it is
      if (w > 0) done += static_cast<size_t>(w);
    }
  }

  // Keeps the newest half of what lies past the left-out line, moved up to just after it.
  void drop_oldest() {
    const bool first = kept_from_ == 0;
    if (first) kept_from_ = head_ + left_out_line(0).size();
    const uint64_t keep = (max_ - kept_from_) / 2;
    const uint64_t from = end_ - keep;
    left_out_ += from - (first ? head_ : kept_from_);
    std::vector<char> buf(kBufferBytes);
    for (uint64_t moved = 0; moved < keep && !broken_;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), keep - moved));
      const ssize_t r = ::pread(fd_, buf.data(), n, static_cast<off_t>(from + moved));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        broken_ = true;
        break;
      }
      put(kept_from_ + moved, buf.data(), static_cast<size_t>(r));
      moved += static_cast<uint64_t>(r);
    }
    if (broken_) return;  // the log stays as it is, cut or not
    const std::string line = left_out_line(left_out_);
    put(head_, line.data(), line.size());
    if (::ftruncate(fd_, static_cast<off_t>(kept_from_ + keep)) != 0) broken_ = true;
    end_ = kept_from_ + keep;
  }

  int fd_;
  uint64_t max_;
  uint64_t head_;
  uint64_t end_ = 0;        // the log's length
  uint64_t kept_from_ = 0;  // where the newest output starts after the left-out line; 0: none yet
  uint64_t left_out_ = 0;
  bool broken_ = false;
};

}  // namespace

void keep_bounded_output(int in, int log, uint64_t max_bytes) {
  BoundedLog out(log, max_bytes);
  std::vector<char> buf(kBufferBytes);
  for (;;) {
    const ssize_t n = read_some(in, buf.data(), buf.size());
    if (n <= 0) return;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

UniqueFd game_output(UniqueFd log, uint64_t max_bytes) {
  if (!log) return log;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    append_launcher_log("launch: no pipe for the game's output, its log is unbounded: " +
                        errno_text(errno));
    return log;
  }
  UniqueFd write_end(ends[1]);
  // Owned by the job; a function object that is copied must share them.
  auto kept = std::make_shared<std::pair<UniqueFd, UniqueFd>>(UniqueFd(ends[0]), std::move(log));
  const bool started = BackgroundJobs::start("launch log", [kept, max_bytes] {
    keep_bounded_output(kept->first.get(), kept->second.get(), max_bytes);
  });
  if (!started) {
    append_launcher_log("launch: no thread for the game's output, its log is unbounded");
    return std::move(kept->second);
  }
  return write_end;
}

}  // namespace veltrin
