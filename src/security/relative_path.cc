/*
 * Reduces path text to "/"-separated segments below some folder, judging the text alone without
 * asking the file system; the stricter checks build on that reduced form.
 */
#include "security/relative_path.h"

#include <algorithm>

#include "core/text.h"

namespace veltrin {

std::optional<std::string> normalize_relative_path(std::string_view text) {
  std::string s(trim_ws(text));
  if (s.empty()) return std::nullopt;
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  // Tested after the backslashes are turned, so "\x" is refused like "/x"; the colon rules out
  // "C:/x".
  if (s[0] == '/' || s.find(':') != std::string::npos || s.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view seg(s.data() + start, end - start);
    if (seg == "..") return std::nullopt;
    // Empty and "." segments drop out: "a//./b/" gives "a/b".
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> normalize_document_path(std::string_view text) {
  std::optional<std::string> path = normalize_relative_path(text);
  if (!path || path->size() > kMaxDocumentPathBytes) return std::nullopt;
  // No segment is empty by now, so "a/b/c" has two slashes and three segments.
  const size_t segments = size_t(std::count(path->begin(), path->end(), '/')) + 1;
  if (segments > kMaxDocumentPathSegments) return std::nullopt;
  return path;
}

bool is_plain_segment(std::string_view name) {
  std::optional<std::string> n = normalize_relative_path(name);
  // Equality refuses whatever normalizing altered, such as "a/" or " a".
  return n && *n == name && n->find('/') == std::string::npos;
}

}  // namespace veltrin
