/*
 * Turns a library entry of a version file into one relative path, taken from the document or built
 * from the Maven name. Both sources meet in library_relative_path, whose last step is
 * normalize_document_path; maven_relative_path called on its own returns a path that has not been
 * through that check.
 */
#include "provision/library_path.h"

#include <algorithm>
#include <vector>

#include "security/relative_path.h"

namespace veltrin {

std::optional<std::string> maven_relative_path(std::string_view name) {
  std::string_view coordinate = name;
  std::string_view extension = "jar";
  if (size_t at = name.find('@'); at != std::string_view::npos) {
    coordinate = name.substr(0, at);
    extension = name.substr(at + 1);
  }
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t colon = coordinate.find(':', start);
    // For the last piece `colon` is npos, and substr cuts the oversized count to what is left.
    // "a.b:c:1:natives@zip" splits into a.b, c, 1 and natives, and ends as
    // "a/b/c/1/c-1-natives.zip".
    pieces.push_back(coordinate.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  std::string group(pieces[0]);
  std::replace(group.begin(), group.end(), '.', '/');
  std::string artifact(pieces[1]), version(pieces[2]);
  std::string file = artifact + "-" + version;
  if (pieces.size() > 3 && !pieces[3].empty()) file += "-" + std::string(pieces[3]);
  file += ".";
  file += extension;
  return group + "/" + artifact + "/" + version + "/" + file;
}

std::optional<std::string> library_relative_path(const json& library) {
  if (!library.is_object()) return std::nullopt;
  std::optional<std::string> raw;
  const json* path = nullptr;
  if (auto d = library.find("downloads"); d != library.end() && d->is_object()) {
    if (auto a = d->find("artifact"); a != d->end() && a->is_object()) {
      auto p = a->find("path");
      // An empty path leaves `path` null, so the name is tried next.
      if (p != a->end() && p->is_string() && !p->get_ref<const std::string&>().empty()) path = &*p;
    }
  }
  if (path != nullptr) {
    raw = path->get<std::string>();
    std::replace(raw->begin(), raw->end(), '\\', '/');
  } else if (auto n = library.find("name"); n != library.end() && n->is_string()) {
    raw = maven_relative_path(n->get_ref<const std::string&>());
  }
  if (!raw) return std::nullopt;
  return normalize_document_path(*raw);
}

}  // namespace veltrin
