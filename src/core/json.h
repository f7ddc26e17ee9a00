// JSON values as the launcher handles them: nlohmann::json, whose objects keep their keys sorted
// (byte order), so everything written lists keys alphabetically. Helpers for the two layouts the
// launcher writes and for reading values with the "default unless the right kind" rule.
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

using json = nlohmann::json;

// Two-space indentation, sorted keys, no final line feed.
std::string dump_pretty(const json& v);
// One line, no spaces, sorted keys.
std::string dump_compact(const json& v);

// Parses a whole document; nullopt on any error (the position goes to `error_pos` when given).
std::optional<json> parse_json(std::string_view text, size_t* error_pos = nullptr);

// A member that is a string (any, empty included).
std::optional<std::string> get_string(const json& obj, std::string_view key);
// A member that is a string with at least one character after trimming; returns it trimmed.
std::optional<std::string> get_nonempty_trimmed(const json& obj, std::string_view key);
// A member that is an integer number (no fraction, no exponent in its text) fitting int64.
std::optional<int64_t> get_int(const json& obj, std::string_view key);
std::optional<bool> get_bool(const json& obj, std::string_view key);

}  // namespace veltrin
