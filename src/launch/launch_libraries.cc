/*
 * Reads a processor type from an executable's header and turns a profile's library list into jars
 * to unpack and class path entries. The architecture text from `java_architecture` goes into the
 * natives folder's name and into `plan_libraries`, where `natives_jar_wanted` compares it with the
 * platform's tags. Class path candidates pass the name tests in `plan_libraries` and then
 * `keep_classpath_entry`; `join_classpath` makes the final text. The functions share no state, and
 * unusable input gives a default or an empty result, not an error.
 */
#include "launch/launch_libraries.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "core/file_io.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "provision/library_path.h"
#include "provision/library_rules.h"

namespace veltrin {
namespace {

// The caller guarantees four bytes from `at`. Going through unsigned char keeps bytes from 0x80 up
// from being sign-extended: CF FA ED FE gives 0xFEEDFACF.
uint32_t le32(std::string_view b, size_t at) {
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + k])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

// Clearing bit 0 lets one comparison accept both magics, as 0xFEEDFACF becomes 0xFEEDFACE. The
// size test comes first because the two reads cover bytes 0 to 7.
bool macho_arm64(std::string_view head) {
  return head.size() >= 8 && (le32(head, 0) & ~1u) == 0xFEEDFACEu && le32(head, 4) == 0x0100000Cu;
}

bool elf_arm64(std::string_view head) {
  constexpr std::string_view kMagic = "\177ELF";
  // Bytes 18 and 19, the last ones read below, need a header of at least 20 bytes.
  if (head.size() < 20 || head.substr(0, 4) != kMagic) return false;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(head[k])); };
  unsigned machine = 0;
  // Byte 5 gives the byte order, 1 for little-endian and 2 for big-endian, so B7 00 and 00 B7
  // respectively both yield 0xB7.
  if (byte(5) == 1) {
    machine = byte(18) | byte(19) << 8;
  } else if (byte(5) == 2) {
    machine = byte(18) << 8 | byte(19);
  } else {
    return false;
  }
  return machine == 0xB7;
}

std::string last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string_view architecture_from_header(std::string_view head, const PlatformValues& platform) {
  bool arm =
      platform.executable_format == ExecutableFormat::kElf ? elf_arm64(head) : macho_arm64(head);
  return arm ? "arm64" : "x64";
}

std::string_view java_architecture(const std::filesystem::path& java,
                                   const PlatformValues& platform) {
  char buf[20];
  size_t got = 0;
  if (Result<UniqueFd> fd = open_fd(java, O_RDONLY)) {
    // A read may return fewer bytes than asked for, hence the loop. Only the `got` bytes are
    // passed on; after a failed open that is an empty view, which ends as "x64".
    while (got < sizeof buf) {
      ssize_t n = ::read(fd->get(), buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  return architecture_from_header(std::string_view(buf, got), platform);
}

std::filesystem::path natives_folder(const std::filesystem::path& game_root,
                                     std::string_view version_id, std::string_view arch) {
  std::string name(version_id);
  name += "-";
  name += arch;
  return game_root / "natives" / name;
}

bool natives_jar_wanted(std::string_view file_name, std::string_view arch,
                        const PlatformValues& platform) {
  for (const NativesTag& t : platform.natives_tags) {
    // The first matching tag decides even when its architecture differs, so a tag contained in a
    // longer one must come after it in the table.
    if (file_name.find(t.tag) != std::string_view::npos) return t.arch == arch;
  }
  return true;
}

std::optional<std::string> native_library_name(std::string_view entry_name) {
  std::string name = last_component(entry_name);
  size_t dot = name.rfind('.');
  // Only the text after the last dot counts: "a/libx.so" gives "libx.so", while "libx.so.1" has
  // the extension "1" and is passed over.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext == "so" || ext == "dylib" || ext == "dll") return name;
  return std::nullopt;
}

bool keep_classpath_entry(std::string_view jar_name, std::string_view minecraft_version,
                          std::string_view entry) {
  std::string e(entry);
  std::replace(e.begin(), e.end(), '\\', '/');
  if (last_component(e) == jar_name) return false;
  // The closing slash keeps version 1.20.1 from also matching a folder named 1.20.10.
  std::string below = "/versions/" + std::string(minecraft_version) + "/";
  return e.find(below) == std::string::npos;
}

LibraryPlan plan_libraries(const json& profile, const std::filesystem::path& game_root,
                           std::string_view minecraft_version, std::string_view arch,
                           const PlatformValues& platform) {
  LibraryPlan plan;
  auto libs = profile.is_object() ? profile.find("libraries") : profile.end();
  if (!profile.is_object() || libs == profile.end() || !libs->is_array()) return plan;
  const std::string jar_name = std::string(minecraft_version) + ".jar";
  const std::string own_prefix = std::string(minecraft_version) + ".";
  for (const json& lib : *libs) {
    if (!rules_allow(rules_of(lib), platform)) continue;
    std::optional<std::string> rel = library_relative_path(lib);
    if (!rel) continue;
    std::filesystem::path file = game_root / "libraries" / *rel;
    bool exists = is_regular_file_following_links(file);
    // Stands before the class path tests so that a jar they drop can still be unpacked. A jar
    // planned here goes on through those tests and may land in both lists.
    if (exists && rel->find("natives") != std::string::npos &&
        natives_jar_wanted(last_component(*rel), arch, platform)) {
      plan.natives_jars.push_back(file);
    }
    std::string name = file.filename().native();
    // An empty name matches neither test below, so a file with an invalid name is still considered
    // for the class path.
    if (!is_valid_utf8(name)) name.clear();
    if (name == jar_name) continue;
    // For 1.20.1 this drops "1.20.1.x.jar" but keeps "1.20.1.client.jar"; "1.20.1-x.jar" lacks the
    // prefix and is unaffected.
    if (starts_with(name, own_prefix) && ends_with(name, ".jar") &&
        name.find("client") == std::string::npos) {
      continue;
    }
    if (!exists) continue;
    std::string entry = to_utf8_lossy(file.native());
    if (keep_classpath_entry(jar_name, minecraft_version, entry)) {
      plan.classpath.push_back(std::move(entry));
    }
  }
  return plan;
}

std::string join_classpath(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ':';
    out += entries[i];
  }
  return out;
}

}  // namespace veltrin
