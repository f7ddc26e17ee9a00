#include "install/update_rules.h"

#include <algorithm>

#include "core/text.h"

namespace veltrin {

std::optional<std::string> normalize_relative_path(std::string_view text) {
  std::string s(trim_ws(text));
  if (s.empty()) return std::nullopt;
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.front() == '/') return std::nullopt;
  if (s.find(':') != std::string::npos || s.find('\0') != std::string::npos) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string::npos) slash = s.size();
    std::string_view seg(s.data() + start, slash - start);
    start = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += seg;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> read_rule_list(const json& object, std::string_view key) {
  std::vector<std::string> candidates;
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      size_t start = 0;
      for (;;) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        candidates.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    } else if (it != object.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (item.is_string()) candidates.push_back(item.get<std::string>());
      }
    }
  }
  std::vector<std::string> list;
  for (const auto& c : candidates) {
    auto p = normalize_relative_path(c);
    if (p && std::find(list.begin(), list.end(), *p) == list.end()) list.push_back(std::move(*p));
  }
  return list;
}

std::optional<UpdateRules> parse_update_rules(const json& value) {
  if (!value.is_object()) return std::nullopt;
  UpdateRules rules;
  rules.replace = read_rule_list(value, "replace");
  rules.merge = read_rule_list(value, "merge");
  rules.add_missing = read_rule_list(value, "add_missing");
  rules.keep = read_rule_list(value, "keep");
  rules.origin = RulesOrigin::kPackRules;
  if (rules.replace.empty() && rules.merge.empty() && rules.add_missing.empty() &&
      rules.keep.empty()) {
    return std::nullopt;
  }
  return rules;
}

json update_rules_to_json(const UpdateRules& rules) {
  return json{{"add_missing", rules.add_missing},
              {"keep", rules.keep},
              {"merge", rules.merge},
              {"replace", rules.replace}};
}

}  // namespace veltrin
