#include "install/pack_meta.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/file_io.h"
#include "core/text.h"

namespace veltrin {
namespace {

// The text after the last ".", when that "." is not the first character; none otherwise.
std::optional<std::string_view> extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

template <typename Pred>
uint64_t count_entries(const std::filesystem::path& folder, Pred keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  uint64_t n = 0;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (auto ext = extension_of(name); ext && keep(*ext)) ++n;
  }
  return n;
}

}  // namespace

json pack_meta_to_json(const PackMeta& meta) {
  return json{
      {"build", meta.build},
      {"forge", meta.forge},
      {"id", meta.id},
      {"installed_version", meta.installed_version},
      {"layout", std::string(kPackLayout)},
      {"minecraft", meta.minecraft},
      {"name", meta.name},
  };
}

Status write_pack_meta(const std::filesystem::path& instance_dir, const PackMeta& meta) {
  return write_whole_file(instance_dir / "pack-meta.json", dump_compact(pack_meta_to_json(meta)),
                          0644);
}

std::optional<InstalledPack> read_pack_meta(const std::filesystem::path& instance_dir) {
  json meta = read_json_or_empty(instance_dir / "pack-meta.json");
  auto version = get_nonempty_trimmed(meta, "installed_version");
  if (!version) return std::nullopt;
  return InstalledPack{*version, get_int(meta, "build").value_or(1)};
}

uint64_t count_jar_files(const std::filesystem::path& folder) {
  return count_entries(folder, [](std::string_view ext) { return ascii_iequals(ext, "jar"); });
}

bool pack_is_current(const std::filesystem::path& instance_dir, std::string_view version,
                     int64_t build) {
  if (count_entries(instance_dir / "mods", [](std::string_view ext) { return ext == "jar"; }) <
      10) {
    return false;
  }
  json meta = read_json_or_empty(instance_dir / "pack-meta.json");
  return get_string(meta, "installed_version") == version && get_int(meta, "build") == build &&
         get_string(meta, "layout") == kPackLayout;
}

std::vector<uint64_t> version_numbers(std::string_view text) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      auto digit = static_cast<uint64_t>(text[i] - '0');
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
    }
    if (!overflow) out.push_back(value);
  }
  return out;
}

VersionOrder compare_versions(std::string_view version1, int64_t build1, std::string_view version2,
                              int64_t build2) {
  auto a = version_numbers(version1);
  auto b = version_numbers(version2);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    uint64_t x = i < a.size() ? a[i] : 0;
    uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? VersionOrder::kLess : VersionOrder::kGreater;
  }
  if (build1 != build2) return build1 < build2 ? VersionOrder::kLess : VersionOrder::kGreater;
  return VersionOrder::kEqual;
}

}  // namespace veltrin
