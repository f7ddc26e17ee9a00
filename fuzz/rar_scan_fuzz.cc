// Feeds arbitrary bytes to the RAR header scan as an archive, and checks what it reports.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/rar_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto scan = veltrin::scan_rar_bytes(bytes);
  if (!scan) return 0;
  uint64_t last = 0;
  for (const auto& m : scan->members) {
    // Members lie inside the input, in order, and folders carry no data.
    if (m.header_offset >= size || m.header_offset < last) __builtin_trap();
    if (m.packed_size > size) __builtin_trap();
    if (m.is_dir && (m.size != 0 || m.crc32)) __builtin_trap();
    last = m.header_offset + 1;
  }
  if (scan->lowest_unpack_version && scan->members.empty()) __builtin_trap();
  return 0;
}
