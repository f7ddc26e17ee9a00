// The machine's physical memory, for the memory slider's upper end and the game's memory cap.
// Any thread; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrin {

// Whole GiB of physical memory (rounded half away from zero), 0 when it cannot be found out.
int64_t detect_total_ram_gb();

// Bytes to whole GiB, rounded half away from zero, saturating; 0 bytes give 0.
int64_t ram_gb_from_bytes(uint64_t bytes);

// The byte count printed by "sysctl -n hw.memsize": trimmed, an optional "+", decimal digits,
// no overflow. None otherwise.
std::optional<uint64_t> parse_memsize_output(std::string_view text);

}  // namespace veltrin
