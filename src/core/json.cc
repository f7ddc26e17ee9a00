#include "core/json.h"

#include "core/text.h"

namespace veltrin {

std::string dump_pretty(const json& v) {
  return v.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string dump_compact(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parse_json(std::string_view text, size_t* error_pos) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    if (error_pos != nullptr) *error_pos = e.byte;
    return std::nullopt;
  } catch (const json::exception&) {
    // A number too large for a double ("1e999") is out of range, not a syntax error; the
    // document is refused all the same.
    if (error_pos != nullptr) *error_pos = 0;
    return std::nullopt;
  }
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
