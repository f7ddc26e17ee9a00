// Text helpers shared by every area: Unicode White_Space trimming and ASCII-only case folding.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrin {

// Removes the Unicode White_Space characters (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends of UTF-8 text.
std::string_view trim_ws(std::string_view s);
std::string trim_ws_copy(std::string_view s);

// Only A..Z change; every other byte stays.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// A byte count for the player in binary units, as the progress texts count them: "512 Б",
// "9.5 КБ", "100 МБ", "4.0 ГБ" (one decimal below 10 of a unit, else whole numbers).
std::string format_byte_size(uint64_t bytes);

}  // namespace veltrin
