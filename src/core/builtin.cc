/*
 * Holds one process-wide settings object, seeded from VELTRIN_BUILTIN_DEFAULTS, and converts it to
 * and from JSON. Reading and overriding share one field visitor, so both use the same names. No
 * lock guards the object, so an override must finish before other threads read it.
 */
#include "core/builtin.h"

#include "builtin_defaults.h"

namespace veltrin {
namespace {

BuiltinSettings& mutable_builtin() {
  static BuiltinSettings settings = VELTRIN_BUILTIN_DEFAULTS;
  return settings;
}

// `f` gets each name with a mutable reference; fields are strings or lists of strings, so `f` must
// be generic. A field left out here would be missing from the JSON and refused as unknown by the
// override.
template <typename F>
void for_each_field(BuiltinSettings& s, F&& f) {
  f("web_base_url", s.web_base_url);
  f("game_server_ip", s.game_server_ip);
  f("tfg_pack_url", s.tfg_pack_url);
  f("drive_share_host", s.drive_share_host);
  f("drive_download_host", s.drive_download_host);
  f("drive_default_file_id", s.drive_default_file_id);
  f("version_manifest_host", s.version_manifest_host);
  f("resources_host", s.resources_host);
  f("forge_maven_host", s.forge_maven_host);
  f("adoptium_api_host", s.adoptium_api_host);
  f("agent_url", s.agent_url);
  f("github_web_domain", s.github_web_domain);
  f("github_hosts", s.github_hosts);
  f("github_api_token", s.github_api_token);
  f("dns_resolvers", s.dns_resolvers);
  f("forge_installer_sha256", s.forge_installer_sha256);
  f("agent_sha256", s.agent_sha256);
  f("ca_file", s.ca_file);
  f("opener", s.opener);
  f("tar", s.tar);
}

}  // namespace

const BuiltinSettings& builtin() { return mutable_builtin(); }

nlohmann::json builtin_to_json(const BuiltinSettings& s) {
  nlohmann::json out = nlohmann::json::object();
  // The visitor takes a non-const reference, so a copy is walked.
  BuiltinSettings copy = s;
  for_each_field(copy, [&](const char* name, auto& field) { out[name] = field; });
  return out;
}

Status override_builtin_for_tests(const nlohmann::json& values) {
  if (!values.is_object()) return make_error("built-in settings must be a JSON object");
  // Values land in a copy, so one bad item discards them all: {"opener": "x", "tar": 5} fails at
  // "tar" and leaves `opener` as it was.
  BuiltinSettings next = mutable_builtin();
  Status typed = ok_status();
  for (const auto& item : values.items()) {
    // Named outside the loop header: clang-tidy's clang 14 cannot capture structured bindings.
    const std::string& key = item.key();
    const nlohmann::json& value = item.value();
    bool known = false;
    for_each_field(next, [&](const char* name, auto& field) {
      if (key != name) return;
      known = true;
      try {
        field = value.get<std::decay_t<decltype(field)>>();
      } catch (const nlohmann::json::exception&) {
        typed = make_error("built-in setting " + key + " has the wrong type");
      }
    });
    if (!known) return make_error("unknown built-in setting " + key);
    if (!typed) return typed;
  }
  mutable_builtin() = std::move(next);
  return ok_status();
}

}  // namespace veltrin
