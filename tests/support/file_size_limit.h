// ScopedFileSizeLimit: while it lives, no file this process writes may grow past `bytes`; a write
// beyond the limit fails with EFBIG (SIGXFSZ ignored), as a write fails on a full disk, without
// needing a small file system. The limit is the whole process's: test threads only, with nothing
// else writing large files meanwhile. The limits and the signal's handling are restored at its end.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace veltrin::testing {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(uint64_t bytes) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

}  // namespace veltrin::testing
