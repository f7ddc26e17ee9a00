/*
 * Reduces a rule list to one yes or no, where the last rule that counts decides.
 */
#include "provision/library_rules.h"

namespace veltrin {

bool rules_allow(const json* rules, const PlatformValues& platform) {
  if (rules == nullptr || !rules->is_array() || rules->empty()) return true;
  bool allowed = false;
  for (const json& rule : *rules) {
    if (rule.is_object() && rule.contains("features")) continue;
    bool allow = false;
    if (rule.is_object()) {
      auto action = rule.find("action");
      // A missing or unknown action counts as a refusal.
      allow = action != rule.end() && action->is_string() && *action == "allow";
      auto os = rule.find("os");
      if (os != rule.end() && os->is_object()) {
        auto name = os->find("name");
        if (name != os->end() && name->is_string() &&
            name->get_ref<const std::string&>() != platform.library_os_name) {
          continue;
        }
      }
    }
    // Overwrites the earlier answer: "allow" for everyone, then "disallow" for "osx", gives false
    // where the platform's name is "osx" and true elsewhere.
    allowed = allow;
  }
  return allowed;
}

const json* rules_of(const json& item) {
  if (!item.is_object()) return nullptr;
  auto it = item.find("rules");
  return it == item.end() ? nullptr : &*it;
}

}  // namespace veltrin
