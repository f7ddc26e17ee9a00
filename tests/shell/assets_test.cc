/*
 * Compares the embedded asset table with the ui directory of the source tree: a file must be found
 * under its path and decompress to its own bytes, and the table may hold no further entries. The
 * other tests cover exact-match lookup, refusal of data that does not decompress to the stated
 * size, and content types chosen by extension.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace veltrin {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  // Streaming an empty or unopened file inserts nothing and sets failbit on s, but str() still
  // gives an empty string.
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedAssets, EveryFrontEndFileDecompressesToItsBytes) {
  shell::AssetTable table = embedded_assets();
  std::filesystem::path ui = std::filesystem::path(VELTRIN_SOURCE_DIR) / "ui";
  size_t files = 0;
  ASSERT_TRUE(std::filesystem::is_directory(ui)) << ui;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ui)) {
    if (!e.is_regular_file() || e.path().extension() == ".md") continue;
    std::string path = "/" + std::filesystem::relative(e.path(), ui).generic_string();
    const shell::Asset* asset = shell::find_asset(table, path);
    ASSERT_NE(asset, nullptr) << path;
    // A refused decompression holds no value, so it differs even from the empty string of an empty
    // file.
    EXPECT_EQ(shell::decompress_asset(*asset), read_all(e.path())) << path;
    ++files;
  }
  // The loop found an entry for each file it counted, so equal totals rule out leftover entries.
  EXPECT_EQ(table.count, files);
  // The files the window cannot do without are in the table, each with its real size.
  for (const char* path : {"/index.html", "/app.js", "/styles.css", "/assets/logo.png",
                           "/fonts/Monocraft.ttf", "/fonts/PressStart2P.ttf"}) {
    const shell::Asset* asset = shell::find_asset(table, path);
    ASSERT_NE(asset, nullptr) << path;
    // path + 1 drops the leading slash; with it, operator/ would take the right side as absolute
    // and discard ui.
    EXPECT_EQ(asset->plain_size, std::filesystem::file_size(ui / (path + 1))) << path;
    EXPECT_GT(asset->plain_size, 0u) << path;
  }
}

TEST(FindAsset, ExactPathOnly) {
  shell::AssetTable table = embedded_assets();
  for (const char* path : {"index.html", "/index.html/", "/INDEX.HTML", "//index.html",
                           "/./index.html", "/index.html?x", "", "/"}) {
    EXPECT_EQ(shell::find_asset(table, path), nullptr) << path;
  }
}

TEST(DecompressAsset, RefusesDamagedOrMissizedData) {
  const unsigned char garbage[] = {1, 2, 3, 4};
  EXPECT_FALSE(shell::decompress_asset({"/x", garbage, sizeof garbage, 4}).has_value());
  const shell::Asset* index = shell::find_asset(embedded_assets(), "/index.html");
  ASSERT_NE(index, nullptr);
  // A copy with the data intact, so the refusal can come only from the size, one byte too large.
  shell::Asset wrong_size = *index;
  wrong_size.plain_size += 1;
  EXPECT_FALSE(shell::decompress_asset(wrong_size).has_value());
}

TEST(AssetContentType, ByExtension) {
  EXPECT_EQ(shell::asset_content_type("/index.html"), "text/html");
  EXPECT_EQ(shell::asset_content_type("/app.js"), "text/javascript");
  EXPECT_EQ(shell::asset_content_type("/styles.css"), "text/css");
  EXPECT_EQ(shell::asset_content_type("/fonts/Monocraft.ttf"), "font/ttf");
  EXPECT_EQ(shell::asset_content_type("/assets/banner.jpg"), "image/jpeg");
  EXPECT_EQ(shell::asset_content_type("/assets/logo.png"), "image/png");
  EXPECT_EQ(shell::asset_content_type("/LICENSE"), "application/octet-stream");
}

}  // namespace
}  // namespace veltrin
