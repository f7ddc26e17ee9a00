// Built-in settings: the addresses, hosts and digests this build of the launcher uses.
//
// Values are fixed when the project is configured (cmake/builtin_settings.cmake); production
// builds have no run-time override. Test programs may replace them once, before any other thread
// starts, with `override_builtin_for_tests`. `builtin()` may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.h"

namespace veltrin {

struct BuiltinSettings {
  std::string web_base_url;           // the web service, without a trailing "/"
  std::string game_server_ip;         // the community game server in the embedded configuration
  std::string tfg_pack_url;           // share link of the "tfg" pack archive
  std::string drive_share_host;       // cloud-drive share links
  std::string drive_download_host;    // cloud-drive direct downloads
  std::string drive_default_file_id;  // file id when a drive link names none
  std::string version_manifest_host;  // game version manifest
  std::string resources_host;         // game asset objects
  std::string forge_maven_host;       // Forge installers
  std::string adoptium_api_host;      // Java 17 runtimes
  std::string agent_url;              // authentication agent jar
  std::string github_web_domain;
  std::vector<std::string> github_hosts;  // API and raw-content hosts
  std::string github_api_token;
  std::vector<std::string> dns_resolvers;  // "ip:port", asked in order
  std::string forge_installer_sha256;
  std::string agent_sha256;
  std::string ca_file;  // extra CA bundle for https; empty: the system store only
  std::string opener;   // opens folders and links
  std::string tar;
};

const BuiltinSettings& builtin();

// The names of the fields above, as used by docs/builtin-settings.md and `--builtin FILE`.
nlohmann::json builtin_to_json(const BuiltinSettings& s);

// Replaces the named fields; unknown names and values of the wrong type are an error (nothing is
// replaced then). Test programs only.
Status override_builtin_for_tests(const nlohmann::json& values);

}  // namespace veltrin
