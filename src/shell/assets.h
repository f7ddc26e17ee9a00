// Serving the embedded front end: exact-path lookup in the asset table, Brotli decompression
// (every time an asset is served; nothing is cached or written out) and the content type.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/app_context.h"

namespace veltrin {

// The table generated from ui/ at build time.
shell::AssetTable embedded_assets();

namespace shell {

const Asset* find_asset(const AssetTable& table, std::string_view path);
// The plain bytes; nullopt when the stored bytes do not decompress to the recorded size.
std::optional<std::string> decompress_asset(const Asset& asset);
// "text/html", "text/javascript", ... by the file's extension.
std::string asset_content_type(std::string_view path);

}  // namespace shell
}  // namespace veltrin
