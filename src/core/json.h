// JSON values as the launcher handles them: nlohmann::json, whose objects keep their keys sorted
// (byte order), so everything written lists keys alphabetically. Helpers for the two layouts the
// launcher writes and for reading values with the "default unless the right kind" rule.
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace veltrin {

using json = nlohmann::json;

// Two-space indentation, sorted keys, no final line feed.
std::string dump_pretty(const json& v);
// One line, no spaces, sorted keys.
std::string dump_compact(const json& v);

// The deepest nesting of arrays and objects a document from disk or the network may have. No
// real document comes near it, and copying or printing a value recurses once per level, so a
// deeper one is refused as unreadable rather than allowed to exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 512;

// The most values (objects, arrays, strings, numbers, booleans and nulls, at every level) a
// document from disk or the network may hold. Reading builds the whole tree, and a value costs up
// to 160 bytes of memory beside its text (an empty object as an object's member), so a document
// of short values costs some 30 times its length: a 63 MiB file of "{}" would take 2 GB. The
// largest real documents hold some 15,000 values (the game's asset index, about 400 KB); at this
// bound a document costs at most some 80 MB beside its text, and reading stops at the value past
// it, before building more.
inline constexpr size_t kMaxJsonValues = 500'000;

// Why a document could not be read.
struct JsonReadError {
  enum class Kind { kSyntax, kTooDeep, kOutOfRange, kByteOrderMark, kTooLarge };
  Kind kind = Kind::kSyntax;
  std::string what;  // kSyntax: the reader's message, which may quote the document's text
  size_t byte = 0;   // where reading stopped (1-based; 0 when unknown)
  size_t line = 0;   // kTooDeep: line and column (1-based) of the bracket past the limit
  size_t column = 0;
};

// How a leading UTF-8 byte-order mark is taken: skipped (the JSON rules allow a reader to), or
// refused for files the launcher writes itself, which never start with one.
enum class JsonBom { kSkip, kRefuse };

// The one reader of documents from disk and the network: the whole text as one JSON document
// (white space around it allowed), nested at most `kMaxJsonDepth` deep and holding at most
// `kMaxJsonValues` values (`kTooLarge` past it: the callers word it as their document's
// too-large sentence).
Result<json, JsonReadError> read_json_document(std::string_view text, JsonBom bom = JsonBom::kSkip);

// `read_json_document` without the reason; the position goes to `error_pos` when given.
std::optional<json> parse_json(std::string_view text, size_t* error_pos = nullptr);

// A member that is a string (any, empty included).
std::optional<std::string> get_string(const json& obj, std::string_view key);
// A member that is a string with at least one character after trimming; returns it trimmed.
std::optional<std::string> get_nonempty_trimmed(const json& obj, std::string_view key);
// A member that is an integer number (no fraction, no exponent in its text) fitting int64.
std::optional<int64_t> get_int(const json& obj, std::string_view key);
std::optional<bool> get_bool(const json& obj, std::string_view key);

}  // namespace veltrin
