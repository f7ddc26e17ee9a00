// PeakRss: how far this process's resident memory rose at its peak while a piece of work ran. On
// construction the heap gives freed memory back to the system and the kernel's peak (VmHWM) is
// reset to the present resident size (writing "5" to /proc/self/clear_refs); `grown()` is then the
// peak since, less that starting size. Every thread of the process counts, in-process fixture
// servers included, so the figure is an upper bound for the work itself. Linux only; test threads.
//
// Sanitizer runtimes keep freed memory in quarantine and pad every allocation, so the figures of
// those builds say nothing about the launcher's own: `kPeakRssMeaningful` is false there, and
// tests check the memory only when it is true.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPeakRssMeaningful = false;
#else
inline constexpr bool kPeakRssMeaningful = true;
#endif

class PeakRss {
 public:
  PeakRss() {
    ::malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    reset_ = static_cast<bool>(clear);
    start_ = status_kib("VmRSS:");
  }

  // False when the peak could not be reset or read; `grown()` means nothing then.
  bool available() const { return reset_ && start_.has_value(); }

  uint64_t grown() const {
    const std::optional<uint64_t> peak = status_kib("VmHWM:");
    if (!peak || !start_ || *peak < *start_) return 0;
    return (*peak - *start_) * 1024;
  }

 private:
  static std::optional<uint64_t> status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
    }
    return std::nullopt;
  }

  bool reset_ = false;
  std::optional<uint64_t> start_;
};

}  // namespace veltrin::testing
