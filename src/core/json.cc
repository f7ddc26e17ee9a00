#include "core/json.h"

#include <algorithm>

#include "core/text.h"

namespace veltrin {

std::string dump_pretty(const json& v) {
  return v.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string dump_compact(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The offset of the first "[" or "{" (outside strings) that opens a level deeper than `limit`.
// For a well-formed document the brackets outside strings are exactly its nesting; a malformed
// one is refused by the parser anyway, whichever fault is named first.
std::optional<size_t> too_deep_at(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// Thrown by the parser's callback past the value bound, so the reading stops before another
// value is kept.
struct TooManyValues {};

// A parser callback that lets through `max_values` values (an object and an array count once, at
// their start, as every other value does at its end) and stops the reading at the next one.
json::parser_callback_t value_counter(size_t& left) {
  return [&left](int, json::parse_event_t event, json&) {
    if (event != json::parse_event_t::object_start && event != json::parse_event_t::array_start &&
        event != json::parse_event_t::value) {
      return true;
    }
    if (left == 0) throw TooManyValues{};
    --left;
    return true;
  };
}

}  // namespace

Result<json, JsonReadError> read_json_document(std::string_view text, JsonBom bom) {
  JsonReadError error;
  if (bom == JsonBom::kRefuse && text.starts_with("\xEF\xBB\xBF")) {
    error.kind = JsonReadError::Kind::kByteOrderMark;
    error.what = "unexpected byte order mark";
    error.byte = error.line = error.column = 1;
    return error;
  }
  if (std::optional<size_t> at = too_deep_at(text, kMaxJsonDepth)) {
    error.kind = JsonReadError::Kind::kTooDeep;
    error.what = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    error.byte = *at + 1;
    const size_t line_start = text.rfind('\n', *at);
    error.line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + *at, '\n'));
    error.column = line_start == std::string_view::npos ? *at + 1 : *at - line_start;
    return error;
  }
  try {
    size_t left = kMaxJsonValues;
    return json::parse(text.begin(), text.end(), value_counter(left));
  } catch (const TooManyValues&) {
    error.kind = JsonReadError::Kind::kTooLarge;
    error.what = "more than " + std::to_string(kMaxJsonValues) + " values";
  } catch (const json::parse_error& e) {
    error.what = e.what();
    error.byte = e.byte;
  } catch (const json::exception& e) {
    // A number too large for a double ("1e999") is out of range, not a syntax error; the
    // document is refused all the same.
    error.kind = JsonReadError::Kind::kOutOfRange;
    error.what = e.what();
  }
  return error;
}

std::optional<json> parse_json(std::string_view text, size_t* error_pos) {
  auto value = read_json_document(text);
  if (!value) {
    if (error_pos != nullptr) *error_pos = value.error().byte;
    return std::nullopt;
  }
  return std::move(value).value();
}

std::optional<std::string> get_string(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> get_nonempty_trimmed(const json& obj, std::string_view key) {
  auto s = get_string(obj, key);
  if (!s) return std::nullopt;
  std::string t = trim_ws_copy(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<int64_t> get_int(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return it->get<int64_t>();
  }
  return std::nullopt;
}

std::optional<bool> get_bool(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace veltrin
