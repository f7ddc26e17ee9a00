#include "security/input_checks.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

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

// The words of a HotSpot flag name as the virtual machine spells it, lower-cased: a new word
// starts at a capital after a small letter or digit, at the last capital of a run of capitals
// followed by a small letter, and after "_" ("JVMCILibPath": jvmci, lib, path;
// "HeapDumpOnOutOfMemoryError": heap, dump, on, out, of, memory, error).
std::vector<std::string> hotspot_flag_words(std::string_view name) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool starts =
        upper(c) && i > 0 &&
        (lower(name[i - 1]) || (upper(name[i - 1]) && i + 1 < name.size() && lower(name[i + 1])));
    if ((starts || c == '_') && !word.empty()) {
      words.push_back(word);
      word.clear();
    }
    if (c != '_') word += upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A HotSpot option ("-XX:+Name", "-XX:-Name", "-XX:Name=value", the flight recorder's also
// "-XX:Name:options") that reads or writes a file, folder or library, in whatever form: its
// name speaks of a file, path, folder, library, archive or class list, of a dump other than the
// heap dump on running out of memory and its compression level (that one dump is written once, as
// "java_pid<pid>.hprof" beside the game unless a path is given, and the path is refused; the dumps
// before or after every full collection would fill the disk one heap at a time), of the
// ahead-of-time cache, of JVMCI (a compiler loaded from a library), of the flight recorder
// (recordings and their repository) or of CRaC images; or its value holds a path separator. The
// virtual machine matches names exactly, case and all, so the name is judged as typed: another
// spelling is no option it knows, and it refuses to start.
bool hotspot_option_reaches_files(std::string_view arg) {
  std::string_view body = arg.substr(4);  // after "-XX:"
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  size_t end = 0;
  auto name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (end < body.size() && name_char(body[end])) ++end;
  const std::string_view name = body.substr(0, end);
  const std::string_view value = body.substr(end);
  if (value.find_first_of("/\\") != std::string_view::npos) return true;
  const std::string lowered = ascii_lower(name);
  if (lowered.find("jvmci") != std::string::npos || lowered.find("crac") != std::string::npos ||
      lowered == "allocateheapat") {
    return true;
  }
  static constexpr std::array<std::string_view, 16> kPlaceWords = {
      "file", "files",   "path",      "paths",   "dir",  "dirs", "directory", "folder",
      "lib",  "library", "libraries", "archive", "list", "aot",  "flight",    "recording",
  };
  bool dump = false;
  for (const std::string& word : hotspot_flag_words(name)) {
    for (auto place : kPlaceWords) {
      if (word == place) return true;
    }
    dump = dump || word == "dump";
  }
  return dump && lowered != "heapdumponoutofmemoryerror" && lowered != "heapdumpgziplevel";
}

// "-Xlog[:what[:output[:decorators[:output-options]]]]" whose output is anything but the
// standard streams, spelled exactly "stdout" or "stderr" as the virtual machine compares them
// ("Stdout" is a file of that name, "#2" an output set up before). A quote is refused: the
// virtual machine reads a quoted part as one, colons and all.
bool xlog_writes_file(std::string_view arg) {
  std::string_view rest = arg.substr(6);  // after "-Xlog:"
  if (rest.find('"') != std::string_view::npos) return true;
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view output = rest.substr(colon + 1);
  output = output.substr(0, output.find(':'));
  return !output.empty() && output != "stdout" && output != "stderr";
}

// A system property ("-Dname=value", lower-cased) that names a file, folder or native library,
// sets up logging, or turns on dumps of generated classes. The libraries that read these names
// often match them loosely (the logging library accepts "log4j2.configurationFile",
// "log4j2_configuration_file", "LOG4J_CONFIGURATION_FILE", ...), so the name is judged without
// its separators ".", "-", "_" and "/": it ends in file, path, dir, directory or folder
// ("java.util.logging.config.file", "jna.platform.library.path", "java.io.tmpdir"), speaks of
// a library ("org.lwjgl.glfw.libname", "org.lwjgl.system.SharedLibraryExtractPath"), of a dump
// ("jdk.internal.lambda.dumpProxyClasses") or of logging with its configuration, manager or
// factory ("java.util.logging.config.class", "log4j2.configurationFactory").
bool property_reaches_files(std::string_view a) {
  std::string_view key = a.substr(2);
  key = key.substr(0, key.find('='));
  std::string name;
  for (char c : key) {
    if (c != '.' && c != '-' && c != '_' && c != '/') name += c;
  }
  auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
  static constexpr std::array<std::string_view, 11> kPlaceEnds = {
      "file",      "files",       "path",   "paths",   "dir",  "dirs",
      "directory", "directories", "folder", "folders", "home",
  };
  for (auto end : kPlaceEnds) {
    if (name.ends_with(end)) return true;
  }
  if (has("library") || has("libname") || has("libpath") || has("dump")) return true;
  return has("log") && (has("config") || has("manager") || has("factory"));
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
  if (a.starts_with("-xx:")) return hotspot_option_reaches_files(trim_ws(arg));
  if (a.starts_with("-xlog:")) return xlog_writes_file(trim_ws(arg));
  if (a.starts_with("-d")) return property_reaches_files(a);
  // The archive of the Java installation's own classes, written into that installation.
  return a == "-xshare:dump";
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

bool is_valid_nick(std::string_view nick) {
  if (nick.size() < 3 || nick.size() > 16) return false;
  for (char c : nick) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_uuid(std::string_view text) {
  const bool grouped = text.size() == 36;
  if (!grouped && text.size() != 32) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (grouped && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return false;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace veltrin
