#include "install/pack_root.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "core/text.h"
#include "install/pack_current.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxRootDepth = 5;
constexpr int kNameDepth = 3;
constexpr size_t kMaxNames = 8;

bool is_dir_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_wrapper_name(const fs::path& p) {
  const std::string name = p.filename().string();
  return name == "minecraft" || name == "overrides" || name == ".minecraft";
}

}  // namespace

std::optional<fs::path> next_subdirectory(fs::directory_iterator& it) {
  std::error_code ec;
  while (it != fs::directory_iterator()) {
    const fs::path p = it->path();
    it.increment(ec);
    if (ec) it = fs::directory_iterator();  // a listing that fails ends here
    if (is_dir_following_links(p)) return p;
  }
  return std::nullopt;
}

bool wrapper_dir_first(const fs::path& a, const fs::path& b) {
  return is_wrapper_name(a) && !is_wrapper_name(b);
}

std::optional<fs::path> find_pack_root(const fs::path& folder, int depth) {
  if (depth > kMaxRootDepth) return std::nullopt;
  if (count_jar_files(folder / "mods") >= kPackJars) return folder;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> subs;
  while (std::optional<fs::path> sub = next_subdirectory(it)) subs.push_back(std::move(*sub));
  std::stable_sort(subs.begin(), subs.end(), wrapper_dir_first);
  for (const fs::path& sub : subs)
    if (std::optional<fs::path> found = find_pack_root(sub, depth + 1)) return found;
  return std::nullopt;
}

void list_entries_recursive(const fs::path& folder, int depth, std::vector<std::string>& names) {
  if (depth == kNameDepth || names.size() >= kMaxNames) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  while (names.size() < kMaxNames) {
    std::optional<fs::path> sub = next_subdirectory(it);
    if (!sub) return;
    names.push_back(to_utf8_lossy(sub->filename().string()));
    list_entries_recursive(*sub, depth + 1, names);
  }
}

std::string list_archive_root_names(const fs::path& folder) {
  std::vector<std::string> names;
  list_entries_recursive(folder, 0, names);
  if (names.empty()) return "пустой архив";
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace veltrin
