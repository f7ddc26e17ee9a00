/*
 * Finds the physical memory and rounds it to whole GiB. The platform's table selects sysconf or
 * the sysctl program, and either probe turns failure into 0 bytes, which stays 0 in the result.
 */
#include "platform/memory.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/text.h"
#include "platform/platform_values.h"
#include "platform/process.h"

namespace veltrin {
namespace {

uint64_t probe_sysconf() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the casts below would turn into a huge size.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

uint64_t probe_sysctl() {
  auto run = run_and_capture("/usr/sbin/sysctl", {"-n", "hw.memsize"});
  if (!run) return 0;  // the exit status is not looked at
  return parse_memsize_output(run->out).value_or(0);
}

}  // namespace

int64_t ram_gb_from_bytes(uint64_t bytes) {
  if (bytes == 0) return 0;
  // 1610612736 bytes are 1.5 GiB and give 2; less than half a GiB gives 0, the same as unknown.
  double gib = std::round(static_cast<double>(bytes) / 1073741824.0);
  if (gib >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(gib);
}

std::optional<uint64_t> parse_memsize_output(std::string_view text) {
  std::string_view s = trim_ws(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap: 18446744073709551615 is accepted, the
    // same number ending in 6 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

int64_t detect_total_ram_gb() {
  const uint64_t bytes =
      host_platform().memory_probe == MemoryProbe::kSysctl ? probe_sysctl() : probe_sysconf();
  return ram_gb_from_bytes(bytes);
}

}  // namespace veltrin
