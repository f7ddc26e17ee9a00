// The RAR fixture folder and its README catalogue, read at test time: for each fixture, its files,
// what the library we route it to did with it, and each member's name, type, size and SHA-256.
// Also a streaming reader that hashes a member without keeping it.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/rar_reader.h"

namespace veltrin::testing {

inline std::filesystem::path rar_fixture_dir() { return VELTRIN_RAR_FIXTURES; }

struct CatalogueMember {
  std::string name;
  std::string type;  // "file", "dir", or "symlink → `target`"
  std::string size;
  std::string sha256;  // empty when the README gives none
};

struct CatalogueEntry {
  std::string fixture;  // name without the volume suffix, e.g. "rar4_normal.rar" or "rar4_multivol"
  std::vector<std::string> files;
  std::string libarchive;  // the README's verdict line for each library
  std::string unarr;
  std::vector<CatalogueMember> members;
};

// The README's verdict for the library this archive is routed to says every member came out.
inline bool routed_library_reads(const CatalogueEntry& e) {
  const std::string& verdict = e.fixture.rfind("rar5_", 0) == 0 ? e.libarchive : e.unarr;
  return verdict.rfind("OK", 0) == 0 || verdict.find("returned verbatim") != std::string::npos ||
         verdict.find("as-is") != std::string::npos;
}

// Text between the first pair of backticks at or after `from`.
inline std::string backticked(const std::string& s, size_t from = 0) {
  size_t a = s.find('`', from);
  if (a == std::string::npos) return {};
  size_t b = s.find('`', a + 1);
  return b == std::string::npos ? std::string() : s.substr(a + 1, b - a - 1);
}

inline std::vector<std::string> split_cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream in(row);
  while (std::getline(in, cell, '|')) {
    size_t a = cell.find_first_not_of(' ');
    size_t b = cell.find_last_not_of(' ');
    cells.push_back(a == std::string::npos ? std::string() : cell.substr(a, b - a + 1));
  }
  return cells;  // cells[0] is the text before the first '|'
}

inline std::vector<CatalogueEntry> read_rar_catalogue() {
  std::ifstream in(rar_fixture_dir() / "README.md");
  std::vector<CatalogueEntry> out;
  std::string line;
  bool in_catalogue = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) in_catalogue = line == "## Fixture catalogue";
    if (!in_catalogue) continue;
    if (line.rfind("### `", 0) == 0) {
      out.push_back({backticked(line), {}, {}, {}, {}});
      continue;
    }
    if (out.empty()) continue;
    CatalogueEntry& e = out.back();
    if (line.rfind("- files:", 0) == 0) {
      // "`name` (size, sha256 `...`)" separated by "; "
      size_t at = 0;
      while ((at = line.find('`', at)) != std::string::npos) {
        std::string name = backticked(line, at);
        e.files.push_back(name);
        at = line.find("; ", at);
        if (at == std::string::npos) break;
      }
    } else if (line.rfind("- libarchive 3.6.2:", 0) == 0) {
      e.libarchive = line.substr(20);
    } else if (line.rfind("- unarr 1.0.1:", 0) == 0) {
      e.unarr = line.substr(15);
    } else if (line.rfind("| ", 0) == 0 && line.find("| `") != std::string::npos) {
      auto cells = split_cells(line);
      if (cells.size() < 9) continue;
      CatalogueMember m;
      m.name = backticked(cells[2]);
      m.type = cells[3];
      m.size = cells[4];
      std::string sha = backticked(cells[8]);
      if (sha.size() == 64 && cells[8].rfind("`", 0) == 0) m.sha256 = sha;
      e.members.push_back(m);
    }
  }
  return out;
}

inline std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

struct StreamedMember {
  uint64_t size = 0;
  std::string sha256;
  std::string head;  // the first bytes, for small members
};

// Reads the current member to its end through an 8 KiB buffer, hashing as it goes.
inline Result<StreamedMember> stream_member(RarReader& reader) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  StreamedMember out;
  char buf[8192];
  for (;;) {
    auto got = reader.read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, *got);
    if (out.head.size() < 4096) out.head.append(buf, std::min<size_t>(*got, 4096));
    out.size += *got;
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  out.sha256 = hex(md, len);
  return out;
}

}  // namespace veltrin::testing
