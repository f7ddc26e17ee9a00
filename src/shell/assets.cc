/*
 * Turns a request path into bytes ready to serve: a binary search in the asset table, a one-shot
 * Brotli decode into a new string, and a content type chosen by the path's extension. The
 * functions share no state.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace veltrin::shell {

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  const Asset* end = table.assets + table.count;
  // The search relies on the table being sorted by path in byte order; in an unsorted table it
  // could miss an entry that exists.
  const Asset* it = std::lower_bound(table.assets, end, path,
                                     [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != end && it->path == path ? it : nullptr;
}

std::optional<std::string> decompress_asset(const Asset& asset) {
  std::string plain(asset.plain_size, '\0');
  size_t size = plain.size();
  auto rc = BrotliDecoderDecompress(asset.size, asset.data, &size,
                                    reinterpret_cast<uint8_t*>(plain.data()));
  // A stream that decodes to fewer bytes than recorded also fails, so no caller gets a string
  // padded with zero bytes.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return std::nullopt;
  return plain;
}

std::string asset_content_type(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ttf") return "font/ttf";
  if (ext == "woff2") return "font/woff2";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

}  // namespace veltrin::shell
