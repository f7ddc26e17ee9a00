/*
 * Judges an installed pack by its recorded version and its number of jars, and orders versions by
 * their digit runs. Both jar counts share one folder walk and differ only in letter case.
 * Comparing versions ignores every character that is not a digit.
 */
#include "install/pack_current.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "config/pack_meta_file.h"
#include "core/file_io.h"
#include "core/text.h"

namespace veltrin {
namespace {

uint64_t count_jars(const std::filesystem::path& folder, JarCase letter_case) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  uint64_t n = 0;
  // An error midway ends the walk and keeps the count so far.
  for (; !ec && it != end; it.increment(ec)) {
    if (is_jar_name(it->path().filename().native(), letter_case)) ++n;
  }
  return n;
}

}  // namespace

bool is_jar_name(std::string_view name, JarCase letter_case) {
  const size_t dot = name.rfind('.');
  // ".jar" alone is refused, as is a name without a dot.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return letter_case == JarCase::kExact ? ext == "jar" : ascii_iequals(ext, "jar");
}

uint64_t count_jar_files(const std::filesystem::path& folder) {
  return count_jars(folder, JarCase::kAnyCase);
}

bool pack_is_current(const std::filesystem::path& instance_dir, std::string_view version,
                     int64_t build) {
  return pack_is_current(instance_dir, PackMetaFile(instance_dir).read(), version, build);
}

bool pack_is_current(const std::filesystem::path& instance_dir, const PackMetaRecord& meta,
                     std::string_view version, int64_t build) {
  return meta.records(version, build) &&
         count_jars(instance_dir / "mods", JarCase::kExact) >= kInstalledPackJars;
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
      // Tests before multiplying, so the check itself cannot wrap: after 1844674407370955161 a
      // digit 5 still fits and a 6 does not. The loop goes on after an overflow to consume the
      // whole run, else its tail would count as another number.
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
  // Numbers compare by value: "1.10" is above "1.9", and "1.2" equals "1.2.0", leaving the build
  // to decide.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    uint64_t x = i < a.size() ? a[i] : 0;
    uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? VersionOrder::kLess : VersionOrder::kGreater;
  }
  if (build1 != build2) return build1 < build2 ? VersionOrder::kLess : VersionOrder::kGreater;
  return VersionOrder::kEqual;
}

}  // namespace veltrin
