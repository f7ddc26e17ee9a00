#include "core/json.h"

#include <algorithm>
#include <vector>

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

// A tree builder for the library's SAX reader (its public interface), with every value counted
// as it is made: past `max_values` the reading stops (the handler answers false) before the value
// is built. A key seen twice in one object keeps its last value, as `json::parse` does.
class CountingTreeBuilder {
 public:
  CountingTreeBuilder(json& root, size_t max_values) : root_(root), left_(max_values) {}

  bool exceeded() const { return exceeded_; }

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(json::number_integer_t v) { return add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return add(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(v); }
  bool string(json::string_t& v) { return add(std::move(v)); }
  bool binary(json::binary_t& v) { return add(json::binary(std::move(v))); }
  bool start_object(size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    member_ = &(*open_.back())[k];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& ex) {
    throw ex;  // as `json::parse` does, with the fault's own type
  }

 private:
  // Places `v` where the reading stands: the root, the next element of the open array, or the
  // member of the open object whose key came last.
  json* place(json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool add(json&& v) {
    if (!take()) return false;
    place(std::move(v));
    return true;
  }
  bool open(json&& container) {
    if (!take()) return false;
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool take() {
    if (left_ == 0) {
      exceeded_ = true;
      return false;
    }
    --left_;
    return true;
  }

  json& root_;
  std::vector<json*> open_;  // the arrays and objects not yet closed, innermost last
  json* member_ = nullptr;   // the member the last key named
  size_t left_;
  bool exceeded_ = false;
};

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
    json root;
    CountingTreeBuilder builder(root, kMaxJsonValues);
    const bool read = json::sax_parse(text.begin(), text.end(), &builder);
    if (builder.exceeded()) {
      error.kind = JsonReadError::Kind::kTooLarge;
      error.what = "more than " + std::to_string(kMaxJsonValues) + " values";
      return error;
    }
    if (read) return root;
    error.what = "unreadable document";  // the builder reports every fault by throwing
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
