#include "security/input_checks.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "core/text.h"

namespace veltrin {
namespace {

// Exact options that take the class path, module path or main class from the user.
constexpr std::array<std::string_view, 11> kForbiddenExact = {
    "-p",
    "-m",
    "-cp",
    "-jar",
    "--module",
    "--source",
    "-classpath",
    "--class-path",
    "--module-path",
    "--patch-module",
    "--upgrade-module-path",
};

constexpr std::array<std::string_view, 36> kForbiddenPrefixes = {
    "-javaagent",
    "-agentlib",
    "-agentpath",
    "-xbootclasspath",
    "-xrun",
    "-xx:onerror",
    "-xx:onoutofmemoryerror",
    "-xx:flags",
    "-xx:vmoptionsfile",
    "-xx:sharedarchivefile",
    "-xx:sharedclasslistfile",
    "-xx:+enabledynamicagentloading",
    "-xx:+startattachlistener",
    "-xx:compilecommandfile",
    "--class-path=",
    "--module-path=",
    "--module=",
    "--upgrade-module-path=",
    "--patch-module=",
    "--source=",
    "-djava.system.class.loader",
    "-djava.security.manager",
    "-djava.security.policy",
    "-djava.class.path",
    "-djava.library.path",
    "-dsun.boot.library.path",
    "-djava.ext.dirs",
    "-djava.endorsed.dirs",
    "-djdk.module",
    "-dlog4j.configurationfile",
    "-dlog4j2.configurationfile",
    "-dlog4j.configuration",
    "-djdk.attach.allowattachself",
    "-dorg.lwjgl.librarypath",
    "-djna.library.path",
    "-djna.boot.library.path",
};

// The same powers under other names: remote management (attaching over the network), log files
// the virtual machine writes wherever the argument says, security properties read from a file,
// and the class path of the mod loader's start-up.
constexpr std::array<std::string_view, 9> kForbiddenMorePrefixes = {
    "-dcom.sun.management.jmxremote",
    "-dcom.sun.management.config.file",
    "-xx:+unlockdiagnosticvmoptions",
    "-xx:+logvmoutput",
    "-xx:logfile",
    "-xx:errorfile",
    "-xloggc",
    "-djava.security.properties",
    "-dlegacyclasspath",
};

// A system property (lower-cased "-dname=value") that names a native library of the game's
// graphics, sound and memory libraries: "org.lwjgl.librarypath", "org.lwjgl.glfw.libname" and
// the like.
bool names_native_library(std::string_view a) {
  if (!a.starts_with("-dorg.lwjgl.")) return false;
  std::string_view name = a.substr(0, a.find('='));
  return name.find("librarypath") != std::string_view::npos ||
         name.find("libname") != std::string_view::npos;
}

// A system property that sets up the game's logging: the logging library reads its property
// names with any of ".", "-", "_" or "/" between the words ("log4j2.configurationFile",
// "log4j2_configurationFile", "log4j2.configuration.file", "log4j.configurationFile", ...).
bool names_logging_configuration(std::string_view a) {
  if (!a.starts_with("-d")) return false;
  std::string_view key = a.substr(2);
  key = key.substr(0, key.find('='));
  std::string name;
  for (char c : key) {
    if (c != '.' && c != '-' && c != '_' && c != '/') name += c;
  }
  return (name.starts_with("log4j") || name.starts_with("orgapachelogginglog4j")) &&
         name.find("configuration") != std::string::npos;
}

// "-Xlog:what:output:..." with an output other than the standard streams: a file.
bool logs_to_file(std::string_view a) {
  if (!a.starts_with("-xlog:")) return false;
  std::string_view rest = a.substr(6);
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view output = rest.substr(colon + 1);
  output = output.substr(0, output.find(':'));
  return !output.empty() && output != "stdout" && output != "stderr";
}

// Length of the Unicode White_Space character encoded at s[i], 0 when there is none.
size_t white_space_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  unsigned char c0 = b(i);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  if (c0 == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(i + 1) == 0x80) {
    unsigned char c2 = b(i + 2);
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
  }
  if (c0 == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::optional<Url> require_https_url(std::string_view text) {
  auto url = parse_url(trim_ws(text));
  if (!url || url->scheme != "https" || !url->host || url->host->empty() ||
      !url->username.empty() || !url->password.empty()) {
    return std::nullopt;
  }
  return url;
}

bool is_java_executable_path(std::string_view text) {
  std::string path(trim_ws(text));
  if (path.empty()) return true;
  if (path[0] != '/') return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return false;
  name = ascii_lower(name);
  return name == "java" || name == "java.exe" || name == "javaw.exe";
}

bool is_forbidden_jvm_arg(std::string_view arg) {
  std::string a = ascii_lower(trim_ws(arg));
  if (a.empty()) return false;
  if (a[0] != '-') return true;
  for (auto exact : kForbiddenExact) {
    if (a == exact) return true;
  }
  for (auto prefix : kForbiddenPrefixes) {
    if (a.starts_with(prefix)) return true;
  }
  for (auto prefix : kForbiddenMorePrefixes) {
    if (a.starts_with(prefix)) return true;
  }
  return names_native_library(a) || names_logging_configuration(a) || logs_to_file(a);
}

std::vector<std::string> filter_jvm_args(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t ws = white_space_at(text, i);
    if (ws != 0) {
      i += ws;
      continue;
    }
    size_t start = i;
    while (i < text.size() && white_space_at(text, i) == 0) ++i;
    std::string_view piece = text.substr(start, i - start);
    if (!is_forbidden_jvm_arg(piece)) out.emplace_back(piece);
  }
  return out;
}

}  // namespace veltrin
